// Key management of the remote-key provider. A key is a public key of the
// default provider plus the signing key that reaches the signer; it never
// has, and never exports, a private half. Exporting is left out on purpose:
// a key that exports makes EVP_DigestSignInit pick the default provider's
// signature, which then fails for lack of a private key.
#include <openssl/core_names.h>
#include <openssl/params.h>

#include "tls/provider_internal.hpp"

namespace vellumgate::provider {
namespace {

// The names under which public_from_params asks the default provider for a key of the same type.
const char* family_name(Family f) {
    switch (f) {
        case Family::Rsa: return "RSA";
        case Family::Ec: return "EC";
        case Family::Ed25519: return "ED25519";
    }
    return "";
}

// Creates an empty key that key_import fills in later. The family is a template argument because
// OpenSSL passes only the provider context, which does not say which key type is wanted. The
// allocations, including the default one for `checks`, may throw, and no exception may cross into
// OpenSSL's C code, so a failure becomes null.
template <Family F>
void* key_new(void*) noexcept {
    try {
        return new Key{F, nullptr, nullptr};
    } catch (...) {
        return nullptr;
    }
}

// Gives up the key's reference to the public half by hand, as `pub` is a raw pointer; the delete
// then drops the shared references to the signer and the sampler.
void key_free(void* keydata) noexcept {
    auto* key = static_cast<Key*>(keydata);
    if (!key) return;
    EVP_PKEY_free(key->pub);
    delete key;
}

// Answers for a whole selection at once. A key imported for matching has `pub` but no `remote`: it
// says yes to the public half and no to a key pair, since that selection includes the private bit.
// Before any import the answer is 0.
int key_has(const void* keydata, int selection) noexcept {
    const auto* key = static_cast<const Key*>(keydata);
    if (!key || !key->pub) return 0;
    // The private half exists, at the signer.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->remote) return 0;
    return 1;
}

// A public key of the default provider from exported parameters: what libssl
// hands us when it matches our key against the certificate's.
EVP_PKEY* public_from_params(Family family, int selection, const OSSL_PARAM params[]) {
    // Naming the default provider keeps the request from coming back to this key management, which
    // offers the same algorithm names.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, family_name(family), "provider=default");
    if (!ctx) return nullptr;
    EVP_PKEY* pkey = nullptr;
    // Without the public bit only the domain parameters are built, such as the group of an EC key.
    const int what = (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, what, const_cast<OSSL_PARAM*>(params)) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

// Takes two forms of input. When both private parameters are there, as make_remote_pkey passes
// them, they carry the addresses of live objects in this process and nothing is parsed. Otherwise
// the parameters are read as an exported public key, and `remote` stays as it was, which is null
// for a new key.
int key_import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept {
    auto* key = static_cast<Key*>(keydata);
    if (!key) return 0;
    try {
        const OSSL_PARAM* p_pub = OSSL_PARAM_locate_const(params, PARAM_PUBLIC_KEY);
        const OSSL_PARAM* p_signer = OSSL_PARAM_locate_const(params, PARAM_SIGNING_KEY);
        if (p_pub && p_signer) {
            // Octet pointers: the parameter's value is the object's address.
            void* pub_ptr = nullptr;
            void* signer_ptr = nullptr;
            std::size_t len = 0;
            if (OSSL_PARAM_get_octet_ptr(p_pub, const_cast<const void**>(&pub_ptr), &len) != 1) return 0;
            if (OSSL_PARAM_get_octet_ptr(p_signer, const_cast<const void**>(&signer_ptr), &len) != 1) return 0;
            auto* pub = static_cast<EVP_PKEY*>(pub_ptr);
            auto* signer = static_cast<RemoteSigningKey*>(signer_ptr);
            // The reference is taken last, after both null checks, and before the old public half
            // is freed; importing the same object again therefore cannot destroy it in between.
            if (!pub || !signer || EVP_PKEY_up_ref(pub) != 1) return 0;
            EVP_PKEY_free(key->pub);
            key->pub = pub;
            // Recovers shared ownership from the bare address. This works only if a shared_ptr
            // already owns the signer, as it does in make_remote_pkey; if not, the call throws and
            // the import returns 0.
            key->remote = signer->shared_from_this();
            return 1;
        }
        EVP_PKEY* pub = public_from_params(key->family, selection, params);
        if (!pub) return 0;
        // Replaced only once the new public half exists, so a failed import leaves the key as it
        // was.
        EVP_PKEY_free(key->pub);
        key->pub = pub;
        return 1;
    } catch (...) {
        return 0;
    }
}

// One list for every family and selection: the two private parameters first, then the RSA numbers
// and the EC and Ed25519 fields. It is static because OpenSSL gets a pointer to it and reads it
// after the return.
const OSSL_PARAM* key_import_types(int) noexcept {
    static const OSSL_PARAM types[] = {
        OSSL_PARAM_octet_ptr(PARAM_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_octet_ptr(PARAM_SIGNING_KEY, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return types;
}

// Everything asked of a key (bits, security bits, maximum signature size,
// group name, default digest, the public key itself) is the public half's.
int key_get_params(void* keydata, OSSL_PARAM params[]) noexcept {
    auto* key = static_cast<Key*>(keydata);
    // A key that has not been imported yet has nothing to ask, so the query fails instead of
    // passing on a null key.
    if (!key || !key->pub) return 0;
    return EVP_PKEY_get_params(key->pub, params);
}

// The list covers all families together, so a name in it need not apply to a given key: an RSA key
// has no group name, and an EC key has no modulus.
const OSSL_PARAM* key_gettable_params(void*) noexcept {
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

// Links a key type to the signature algorithm to fetch for it. EC is the case that needs it, since
// its signatures are registered as "ECDSA" and not under the key's name. Other operations get
// null, as the provider registers only key management and signatures.
template <Family F>
const char* key_query_operation_name(int operation_id) noexcept {
    if (operation_id != OSSL_OP_SIGNATURE) return nullptr;
    switch (F) {
        case Family::Rsa: return "RSA";
        case Family::Ec: return "ECDSA";
        case Family::Ed25519: return "ED25519";
    }
    return nullptr;
}

// Compares public halves only and ignores `remote`, so a signing key matches the bare public key
// taken from its certificate. A key without a public half matches nothing.
int key_match(const void* keydata1, const void* keydata2, int selection) noexcept {
    const auto* a = static_cast<const Key*>(keydata1);
    const auto* b = static_cast<const Key*>(keydata2);
    if (!a || !b || !a->pub || !b->pub) return 0;
    // Either the public or the private bit is enough to get here. EVP_PKEY_eq can also return
    // negative values, for keys of different types for instance; the comparison with 1 turns those
    // into "no match".
    if (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) return EVP_PKEY_eq(a->pub, b->pub) == 1;
    if (selection & OSSL_KEYMGMT_SELECT_ALL_PARAMETERS) return EVP_PKEY_parameters_eq(a->pub, b->pub) == 1;
    return 1;
}

// Checked against OpenSSL's own signatures.
[[maybe_unused]] OSSL_FUNC_keymgmt_new_fn* const check_new = key_new<Family::Rsa>;
[[maybe_unused]] OSSL_FUNC_keymgmt_free_fn* const check_free = key_free;
[[maybe_unused]] OSSL_FUNC_keymgmt_has_fn* const check_has = key_has;
[[maybe_unused]] OSSL_FUNC_keymgmt_import_fn* const check_import = key_import;
[[maybe_unused]] OSSL_FUNC_keymgmt_import_types_fn* const check_import_types = key_import_types;
[[maybe_unused]] OSSL_FUNC_keymgmt_get_params_fn* const check_get_params = key_get_params;
[[maybe_unused]] OSSL_FUNC_keymgmt_gettable_params_fn* const check_gettable = key_gettable_params;
[[maybe_unused]] OSSL_FUNC_keymgmt_query_operation_name_fn* const check_qon = key_query_operation_name<Family::Rsa>;
[[maybe_unused]] OSSL_FUNC_keymgmt_match_fn* const check_match = key_match;

}  // namespace

// Only creation and the signature name differ by family; the other entries are shared, because a
// key carries its family in itself. The entry with id 0 ends the table.
#define VG_KEYMGMT_TABLE(F)                                                           \
    {                                                                                 \
        {OSSL_FUNC_KEYMGMT_NEW, fn(&key_new<F>)},                                     \
        {OSSL_FUNC_KEYMGMT_FREE, fn(&key_free)},                                      \
        {OSSL_FUNC_KEYMGMT_HAS, fn(&key_has)},                                        \
        {OSSL_FUNC_KEYMGMT_IMPORT, fn(&key_import)},                                  \
        {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(&key_import_types)},                      \
        {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(&key_get_params)},                          \
        {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(&key_gettable_params)},                \
        {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(&key_query_operation_name<F>)},   \
        {OSSL_FUNC_KEYMGMT_MATCH, fn(&key_match)},                                    \
        {0, nullptr},                                                                 \
    }

// These arrays are visible to the provider's registration only because the header declares them
// extern; a const array at namespace scope would otherwise stay local to its source file.
const OSSL_DISPATCH KEYMGMT_RSA[] = VG_KEYMGMT_TABLE(Family::Rsa);
const OSSL_DISPATCH KEYMGMT_EC[] = VG_KEYMGMT_TABLE(Family::Ec);
const OSSL_DISPATCH KEYMGMT_ED25519[] = VG_KEYMGMT_TABLE(Family::Ed25519);

#undef VG_KEYMGMT_TABLE

}  // namespace vellumgate::provider
