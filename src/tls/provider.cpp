/*
 * Registers an OpenSSL provider for keys that sign remotely, creates such keys, and turns
 * OpenSSL's error queue into text. make_remote_pkey first goes through ensure_remote_key_provider,
 * which registers and loads the provider once per process. Loading runs init, which hands OpenSSL
 * the function tables and keeps the core's error functions in globals. raise_error later uses
 * those globals to queue a failure's text, and drain_tls_errors reads it back out.
 */
#include "tls/provider.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "tls/signing_key.hpp"
#include "tls/provider_internal.hpp"

namespace vellumgate {
namespace provider {
namespace {

// Captured at init: the core's error functions and our handle.
const OSSL_CORE_HANDLE* g_handle = nullptr;
OSSL_FUNC_core_new_error_fn* g_new_error = nullptr;
OSSL_FUNC_core_set_error_debug_fn* g_set_error_debug = nullptr;
OSSL_FUNC_core_vset_error_fn* g_vset_error = nullptr;

// Packs its arguments into a va_list, the form the core's function takes. The caller must have
// checked that g_vset_error is set.
void set_error(std::uint32_t reason, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_vset_error(g_handle, reason, format, args);
    va_end(args);
}

// The property that tells these algorithms from the default provider's of the same names:
// make_remote_pkey asks for it, and the process-wide default query steers away from it.
constexpr const char* PROPS = "provider=vellumgate";

// Each entry lists aliases of one algorithm separated by colons, object identifiers included. The
// null entry ends the table.
const OSSL_ALGORITHM KEYMGMT_ALGS[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", PROPS, KEYMGMT_RSA, "RSA key whose signatures are remote"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", PROPS, KEYMGMT_EC, "EC key whose signatures are remote"},
    {"ED25519:1.3.101.112", PROPS, KEYMGMT_ED25519, "Ed25519 key whose signatures are remote"},
    {nullptr, nullptr, nullptr, nullptr},
};

// All key types share one function table. The names must cover what key_query_operation_name
// answers, which is why the EC entry is called ECDSA.
const OSSL_ALGORITHM SIGNATURE_ALGS[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", PROPS, SIGNATURE, "remote RSA signatures"},
    {"ECDSA", PROPS, SIGNATURE, "remote ECDSA signatures"},
    {"ED25519:1.3.101.112", PROPS, SIGNATURE, "remote Ed25519 signatures"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ITEM REASON_STRINGS[] = {
    {REASON_REMOTE_SIGNING, const_cast<char*>(REASON_REMOTE_SIGNING_TEXT)},
    {0, nullptr},
};

// Declared through OpenSSL's function types, so that the definitions below are held to the
// signatures the core will call.
OSSL_FUNC_provider_query_operation_fn query_operation;
OSSL_FUNC_provider_get_reason_strings_fn get_reason_strings;
OSSL_FUNC_provider_teardown_fn teardown;

const OSSL_ALGORITHM* query_operation(void*, int operation_id, int* no_store) {
    *no_store = 0;
    switch (operation_id) {
        case OSSL_OP_KEYMGMT: return KEYMGMT_ALGS;
        case OSSL_OP_SIGNATURE: return SIGNATURE_ALGS;
        default: return nullptr;
    }
}

const OSSL_ITEM* get_reason_strings(void*) { return REASON_STRINGS; }

// Nothing to release: the provider context is the core's own handle.
void teardown(void*) {}

const OSSL_DISPATCH PROVIDER_FUNCS[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(&query_operation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, fn(&get_reason_strings)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(&teardown)},
    {0, nullptr},
};

OSSL_provider_init_fn init;

int init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out, void** provctx) {
    g_handle = handle;
    // The core's table ends at id 0. Functions it does not offer leave their pointers null, which
    // raise_error checks for.
    for (; in && in->function_id != 0; ++in) {
        switch (in->function_id) {
            case OSSL_FUNC_CORE_NEW_ERROR: g_new_error = OSSL_FUNC_core_new_error(in); break;
            case OSSL_FUNC_CORE_SET_ERROR_DEBUG: g_set_error_debug = OSSL_FUNC_core_set_error_debug(in); break;
            case OSSL_FUNC_CORE_VSET_ERROR: g_vset_error = OSSL_FUNC_core_vset_error(in); break;
            default: break;
        }
    }
    *out = PROVIDER_FUNCS;
    *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);
    return 1;
}

}  // namespace

void raise_error(const char* func, const char* text) {
    if (!g_new_error || !g_vset_error) return;
    // The order matters: this opens a new queue entry, and the two calls after it fill in that
    // entry's location, reason and text.
    g_new_error(g_handle);
    if (g_set_error_debug) g_set_error_debug(g_handle, __FILE__, __LINE__, func);
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    set_error(REASON_REMOTE_SIGNING, "%s", text);
}

}  // namespace provider

Status ensure_remote_key_provider() {
    static std::once_flag once;
    static Status outcome = Ok{};
    std::call_once(once, [] {
        if (OSSL_PROVIDER_add_builtin(nullptr, REMOTE_KEY_PROVIDER, provider::init) != 1) {
            outcome = openssl_error("register the remote-key provider");
            return;
        }
        // Loading any provider explicitly switches off the automatic
        // default, so the default provider is loaded as well. The handles
        // stay loaded for the life of the process.
        static OSSL_PROVIDER* ours = nullptr;
        // Static, so that the exit handler, a lambda without captures, can reach both handles.
        static OSSL_PROVIDER* fallback = nullptr;
        ours = OSSL_PROVIDER_load(nullptr, REMOTE_KEY_PROVIDER);
        if (!ours) {
            outcome = openssl_error("load the remote-key provider");
            return;
        }
        fallback = OSSL_PROVIDER_load(nullptr, "default");
        if (!fallback) {
            outcome = openssl_error("load the default provider");
            return;
        }
        // Unloaded at exit, before OpenSSL's own clean-up runs.
        std::atexit([] {
            OSSL_PROVIDER_unload(fallback);
            OSSL_PROVIDER_unload(ours);
        });
        // Fetches that do not ask for us must not land on our keys'
        // management: libssl's probes for groups and suites would otherwise
        // depend on load order.
        if (EVP_set_default_properties(nullptr, "?provider!=vellumgate") != 1) {
            outcome = openssl_error("set the default properties");
            return;
        }
    });
    return outcome;
}

Result<EvpPkeyPtr> make_remote_pkey(EVP_PKEY* public_key, const std::shared_ptr<RemoteSigningKey>& signer) {
    if (Status s = ensure_remote_key_provider(); !s.ok()) return s.error();
    const char* name = nullptr;
    // Both curves use the name "EC"; the curve itself comes with the public key.
    switch (signer->kind()) {
        case KeyKind::Rsa: name = "RSA"; break;
        case KeyKind::EcdsaP256:
        case KeyKind::EcdsaP384: name = "EC"; break;
        case KeyKind::Ed25519: name = "ED25519"; break;
    }
    ERR_clear_error();
    // The explicit property is needed because the default query set above prefers any provider but
    // this one.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, "provider=vellumgate"));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return openssl_error("create a remote key context");
    // Pointers travel as octet pointers; import takes its own references
    // while the caller still holds both objects.
    void* pub = public_key;
    // The parameters hold the addresses of `pub` and `remote`, so both locals must stay in place
    // until EVP_PKEY_fromdata has returned.
    void* remote = signer.get();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_ptr(provider::PARAM_PUBLIC_KEY, &pub, sizeof(EVP_PKEY*)),
        OSSL_PARAM_construct_octet_ptr(provider::PARAM_SIGNING_KEY, &remote, sizeof(RemoteSigningKey*)),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* out = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params) != 1 || !out)
        return openssl_error("create a remote key");
    return EvpPkeyPtr(out);
}

// Empties the calling thread's queue as it reads. A remote-signing entry with the text "timed out"
// yields "timed out"; an entry with reason "bad value" and data "x" yields "bad value (x)";
// together they give "timed out: bad value (x)".
std::string drain_tls_errors() {
    std::string out;
    unsigned long code;
    const char* data = nullptr;
    int flags = 0;
    while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        const char* reason = ERR_reason_error_string(code);
        // The flag marks the data as a printable string; without it the bytes must not be read as
        // text.
        const bool has_data = data && (flags & ERR_TXT_STRING) && *data;
        std::string text;
        if (has_data && (!reason || std::string_view(reason) == provider::REASON_REMOTE_SIGNING_TEXT)) {
            text = data;
        } else {
            text = reason ? reason : "unknown OpenSSL error";
            if (has_data) {
                text += " (";
                text += data;
                text += ')';
            }
        }
        if (!out.empty()) out += ": ";
        out += text;
    }
    return out;
}

}  // namespace vellumgate
