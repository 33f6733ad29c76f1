/*
 * Loads certificate chains with their private keys from PEM files and finds the pair to use for an
 * id or a host name. load() sends each file pair through load_pair(), which reads both files,
 * checks that they belong together and prepares the encoded chain, the id and the DNS names. The
 * first failure ends the load, so a caller gets either a complete set or an error. Lookups return
 * pointers into the set, valid only while that set is alive.
 */
#include "key_set.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "certs/cert_info.hpp"

namespace vellumgate::signer {
namespace {

std::string lowercase(std::string_view s) {
    std::string out(s);
    // tolower() is undefined for most negative values, so bytes pass through unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

Result<std::vector<X509Ptr>> read_chain(const std::string& path) {
    // Errors left in the queue by earlier calls would otherwise be taken for damage in this file
    // when the queue is checked after the loop.
    ERR_clear_error();
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return openssl_error("open " + path);
    std::vector<X509Ptr> chain;
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) chain.push_back(std::move(cert));
    // The normal end of a PEM file reads as "no start line"; anything else is damage.
    unsigned long err = ERR_peek_last_error();
    if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
        return openssl_error("read certificates from " + path);
    ERR_clear_error();
    if (chain.empty()) return Error("no certificate in " + path);
    return chain;
}

Result<EvpPkeyPtr> read_key(const std::string& path) {
    ERR_clear_error();
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return openssl_error("open " + path);
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return openssl_error("read private key from " + path);
    return key;
}

std::vector<std::string> dns_names(X509* cert) {
    std::vector<std::string> out;
    using NamesPtr = std::unique_ptr<GENERAL_NAMES, OsslFree<GENERAL_NAMES_free>>;
    // Null covers a certificate without the extension as well as one whose extension cannot be
    // decoded; either way it gets no names, and by_host() cannot find it.
    NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type != GEN_DNS) continue;
        const ASN1_IA5STRING* s = gn->d.dNSName;
        std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<std::size_t>(ASN1_STRING_length(s)));
        // C string code would see a name with an embedded NUL as shorter than the certificate
        // states it.
        if (name.empty() || name.find('\0') != std::string_view::npos) continue;
        out.push_back(lowercase(name));
    }
    return out;
}

Result<SignerKey> load_pair(const KeyFiles& files) {
    auto chain = read_chain(files.chain_path);
    if (!chain) return chain.error();
    auto key = read_key(files.key_path);
    if (!key) return key.error();
    // The chain file must start with the leaf: the key is checked against the first certificate,
    // and the id and names are taken from it too.
    X509* leaf = chain->front().get();
    if (X509_check_private_key(leaf, key->get()) != 1)
        return openssl_error("private key " + files.key_path + " does not match the leaf of " + files.chain_path);

    std::vector<rsp::Bytes> der;
    for (const auto& cert : *chain) {
        int len = i2d_X509(cert.get(), nullptr);
        if (len <= 0) return openssl_error("encode a certificate of " + files.chain_path);
        rsp::Bytes bytes(static_cast<std::size_t>(len));
        // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a separate
        // copy.
        unsigned char* p = bytes.data();
        i2d_X509(cert.get(), &p);
        der.push_back(std::move(bytes));
    }
    auto payload = rsp::encode_chain_payload(der);
    if (auto* e = std::get_if<rsp::RspCodecError>(&payload))
        return Error(rsp::to_string(*e)).context("chain of " + files.chain_path + " does not fit a reply");

    SignerKey out;
    out.certificate_id = certificate_id(der.front());
    out.dns_names = dns_names(leaf);
    out.chain_payload = std::move(std::get<rsp::Bytes>(payload));
    out.private_key = std::move(*key);
    out.chain_path = files.chain_path;
    return out;
}

}  // namespace

bool dns_name_matches(std::string_view pattern, std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || pattern.empty()) return false;
    auto iequal = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
                   return std::tolower(x) == std::tolower(y);
               });
    };
    if (!pattern.starts_with("*.")) return iequal(pattern, host);
    std::string_view suffix = pattern.substr(1);  // ".example.com"
    // For a.example.com (13 characters) the suffix has 12, leaving the label "a". example.com has
    // 11 and is refused here, as is a bare .example.com, whose label would be empty.
    if (host.size() <= suffix.size()) return false;
    std::string_view label = host.substr(0, host.size() - suffix.size());
    // For a.b.example.com the label is "a.b", and its dot rules it out.
    return label.find('.') == std::string_view::npos && iequal(host.substr(label.size()), suffix);
}

Result<std::shared_ptr<const KeySet>> KeySet::load(const std::vector<KeyFiles>& files) {
    auto set = std::make_shared<KeySet>();
    for (const auto& f : files) {
        auto key = load_pair(f);
        if (!key) return key.error();
        set->keys_.push_back(std::move(*key));
    }
    return std::shared_ptr<const KeySet>(std::move(set));
}

// If two entries share an id, the one loaded first is returned.
const SignerKey* KeySet::by_id(std::uint64_t certificate_id) const {
    for (const auto& k : keys_)
        if (k.certificate_id == certificate_id) return &k;
    return nullptr;
}

const SignerKey* KeySet::by_host(std::string_view host, std::uint64_t preferred_id) const {
    const SignerKey* exact = nullptr;
    const SignerKey* wildcard = nullptr;
    for (const auto& k : keys_) {
        for (const auto& name : k.dns_names) {
            if (!dns_name_matches(name, host)) continue;
            // A preferred match returns at once, even on a wildcard name or after an exact match
            // elsewhere, so other matches are only remembered until the loop ends. An id of 0
            // means no preference.
            if (preferred_id != 0 && k.certificate_id == preferred_id) return &k;
            bool is_wildcard = name.starts_with("*.");
            if (!is_wildcard && !exact) exact = &k;
            if (is_wildcard && !wildcard) wildcard = &k;
        }
    }
    return exact ? exact : wildcard;
}

}  // namespace vellumgate::signer
