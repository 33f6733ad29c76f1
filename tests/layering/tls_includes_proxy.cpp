// Built only by the layering test, which expects it to fail: the TLS layer
// sits below the connection layer, so this include must not resolve.
#include "proxy/route.hpp"
