// Signature half of the remote-key provider. libssl calls EVP_DigestSign
// one-shot: first with no output buffer to learn the size (answered here,
// from the public half), then with the buffer; only that second call goes
// to the signer, with the complete message, unchanged.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <strings.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/openssl_ptr.hpp"
#include "remote_key/signer_pool.hpp"
#include "tls/async_sign.hpp"
#include "tls/provider_internal.hpp"

namespace vellumgate::provider {
namespace {

// None means the caller named no digest, which is what Ed25519 requires. Other means a name was
// given but not recognised, and digest_fits refuses it for every key kind.
enum class Digest { None, Sha256, Sha384, Sha512, Other };

// Maps the digest name passed to digest_sign_init onto the digests this provider can sign with.
// Null and empty both mean "no digest"; anything else is looked up without regard to case.
Digest classify_digest(const char* name) {
    if (!name || !*name) return Digest::None;
    struct Alias {
        const char* name;
        Digest digest;
    };
    // The dotted strings are the object identifiers of the same three digests, so either form of
    // naming gives the same result.
    static constexpr Alias ALIASES[] = {
        {"SHA2-256", Digest::Sha256}, {"SHA256", Digest::Sha256}, {"SHA-256", Digest::Sha256},
        {"2.16.840.1.101.3.4.2.1", Digest::Sha256}, {"SHA2-384", Digest::Sha384}, {"SHA384", Digest::Sha384},
        {"SHA-384", Digest::Sha384}, {"2.16.840.1.101.3.4.2.2", Digest::Sha384}, {"SHA2-512", Digest::Sha512},
        {"SHA512", Digest::Sha512}, {"SHA-512", Digest::Sha512}, {"2.16.840.1.101.3.4.2.3", Digest::Sha512},
    };
    for (const auto& a : ALIASES) {
        if (strcasecmp(a.name, name) == 0) return a.digest;
    }
    // An unknown name must not become None: "SHA1" would then pass as "no digest" and an Ed25519
    // key would accept it.
    return Digest::Other;
}

// State of one signature operation: sig_newctx creates it, sig_digest_sign_init fills it in and
// sig_digest_sign reads it. While `key` is null, signing fails.
struct SigCtx {
    Key* key = nullptr;  // borrowed: the EVP_PKEY_CTX holds the key
    Digest digest = Digest::None;
    int padding = RSA_PKCS1_PADDING;  // libssl sets PSS explicitly, never PKCS#1
};

// Whether the key can make signatures with this digest at all: libssl
// probes every candidate scheme through digest_sign_init and skips those
// refused here.
bool digest_fits(KeyKind kind, Digest d) {
    switch (kind) {
        // The padding plays no part yet, so RSA accepts all three digests here; scheme_for
        // combines digest and padding when the signature is made.
        case KeyKind::Rsa: return d == Digest::Sha256 || d == Digest::Sha384 || d == Digest::Sha512;
        case KeyKind::EcdsaP256: return d == Digest::Sha256;
        case KeyKind::EcdsaP384: return d == Digest::Sha384;
        case KeyKind::Ed25519: return d == Digest::None;
    }
    return false;
}

// Finds the one TLS scheme that matches key kind, digest and padding, or nothing if there is none.
// Padding counts for RSA only: Sha384 with PSS gives RsaPssRsaeSha384, with PKCS#1 RsaPkcs1Sha384.
std::optional<TlsScheme> scheme_for(KeyKind kind, Digest d, int padding) {
    switch (kind) {
        case KeyKind::Rsa:
            if (padding == RSA_PKCS1_PSS_PADDING) {
                if (d == Digest::Sha256) return TlsScheme::RsaPssRsaeSha256;
                if (d == Digest::Sha384) return TlsScheme::RsaPssRsaeSha384;
                if (d == Digest::Sha512) return TlsScheme::RsaPssRsaeSha512;
            } else if (padding == RSA_PKCS1_PADDING) {
                if (d == Digest::Sha256) return TlsScheme::RsaPkcs1Sha256;
                if (d == Digest::Sha384) return TlsScheme::RsaPkcs1Sha384;
                if (d == Digest::Sha512) return TlsScheme::RsaPkcs1Sha512;
            }
            return std::nullopt;
        case KeyKind::EcdsaP256:
            if (d == Digest::Sha256) return TlsScheme::EcdsaSecp256r1Sha256;
            return std::nullopt;
        case KeyKind::EcdsaP384:
            if (d == Digest::Sha384) return TlsScheme::EcdsaSecp384r1Sha384;
            return std::nullopt;
        case KeyKind::Ed25519:
            if (d == Digest::None) return TlsScheme::Ed25519;
            return std::nullopt;
    }
    return std::nullopt;
}

// The check of one sign call's signatures against the certificate's public
// key. Whether this call is one whose signatures are verified is drawn once,
// at its first signature, and holds for every signer's reply. It owns what
// it needs: the exchange that calls it may end after the call has given up.
SignatureCheck signature_check(const Key& key, TlsScheme scheme, const unsigned char* tbs, std::size_t tbslen) {
    struct State {
        EvpPkeyPtr pub;
        TlsScheme scheme;
        KeyKind kind;
        std::uint64_t certificate_id;
        bool several_signers;
        rsp::Bytes message;
        std::shared_ptr<SignatureSampler> sampler;
        // Empty until the first signature arrives, then fixed for the rest of the sign call.
        std::optional<bool> due;
    };
    const RemoteSigningKey& remote = *key.remote;
    const auto& cfg = *remote.cfg();
    // This extra reference is the one EvpPkeyPtr takes over below. Without it, dropping the check
    // would release the reference that `key` still relies on.
    if (EVP_PKEY_up_ref(key.pub) != 1) {
        // Without the key nothing verifies: every signature is turned down
        // (with the text of a failed verification).
        return [id = cfg.certificate_id](rsp::ByteView signature) -> std::optional<Error> {
            return verify_remote_signature(nullptr, TlsScheme::Ed25519, {}, signature, id).error();
        };
    }
    // Held through a shared_ptr so that copies of the returned check share one `due`. The message
    // is copied because `tbs` is the caller's buffer.
    auto st = std::make_shared<State>(State{EvpPkeyPtr(key.pub), scheme, remote.kind(), cfg.certificate_id,
                                            cfg.pool && cfg.pool->members.size() > 1, rsp::Bytes(tbs, tbs + tbslen),
                                            key.checks, std::nullopt});
    return [st](rsp::ByteView signature) -> std::optional<Error> {
        if (!st->due) st->due = st->sampler->due(st->kind);
        // An empty result accepts the signature, so a call that was not drawn ends here without
        // verification.
        if (!*st->due) return std::nullopt;
        Status verified =
            verify_remote_signature(st->pub.get(), st->scheme, st->message, signature, st->certificate_id);
        if (verified) return std::nullopt;
        // The sampler hears of a rejection only when the pool has more than one member; with a
        // single signer the returned error is the only sign of it.
        if (st->several_signers) st->sampler->turned_down();
        return std::move(verified).error();
    };
}

// Called from C code, so an allocation failure must become a null return and not an exception. The
// provider context and property query are ignored.
void* sig_newctx(void*, const char*) noexcept {
    try {
        return new SigCtx{};
    } catch (...) {
        return nullptr;
    }
}

// Leaves `key` alone, since it is borrowed. A null context is harmless to delete.
void sig_freectx(void* vctx) noexcept { delete static_cast<SigCtx*>(vctx); }

// Applies the padding mode and checks the salt length; parameters that are absent leave the
// context as it is, and other names are ignored. Besides being in the dispatch table, it is called
// by sig_digest_sign_init with the parameters given there.
int sig_set_ctx_params(void* vctx, const OSSL_PARAM params[]) noexcept {
    auto* ctx = static_cast<SigCtx*>(vctx);
    if (!ctx) return 0;
    if (!params) return 1;
    // The mode may come as a name or as an integer. Both forms end as one of the two constants
    // scheme_for knows, and any other mode is refused.
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) {
        if (p->data_type == OSSL_PARAM_UTF8_STRING) {
            const char* mode = nullptr;
            if (OSSL_PARAM_get_utf8_string_ptr(p, &mode) != 1 || !mode) return 0;
            if (strcasecmp(mode, OSSL_PKEY_RSA_PAD_MODE_PSS) == 0) {
                ctx->padding = RSA_PKCS1_PSS_PADDING;
            } else if (strcasecmp(mode, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0) {
                ctx->padding = RSA_PKCS1_PADDING;
            } else {
                return 0;
            }
        } else {
            int mode = 0;
            if (OSSL_PARAM_get_int(p, &mode) != 1) return 0;
            if (mode != RSA_PKCS1_PSS_PADDING && mode != RSA_PKCS1_PADDING) return 0;
            ctx->padding = mode;
        }
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) {
        // TLS uses a salt as long as the digest; the signer applies that.
        if (p->data_type == OSSL_PARAM_UTF8_STRING) {
            const char* len = nullptr;
            if (OSSL_PARAM_get_utf8_string_ptr(p, &len) != 1 || !len) return 0;
            if (strcmp(len, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) != 0) return 0;
        } else {
            int len = 0;
            if (OSSL_PARAM_get_int(p, &len) != 1) return 0;
            // Only the symbolic "same as digest" value passes. An explicit count is refused even
            // when it equals the digest length, such as 32 for SHA-256. Nothing is stored, because
            // the length follows from the scheme.
            if (len != RSA_PSS_SALTLEN_DIGEST) return 0;
        }
    }
    return 1;
}

const OSSL_PARAM* sig_settable_ctx_params(void*, void*) noexcept {
    // Each name is listed twice because sig_set_ctx_params takes it as a string or an integer. The
    // array is static since the caller keeps using the pointer after the return.
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
        OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr),
        OSSL_PARAM_END,
    };
    return params;
}

int sig_digest_sign_init(void* vctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) noexcept {
    auto* ctx = static_cast<SigCtx*>(vctx);
    auto* key = static_cast<Key*>(provkey);
    if (!ctx || !key || !key->pub || !key->remote) {
        raise_error(__func__, "key has no remote signer");
        return 0;
    }
    const Digest digest = classify_digest(mdname);
    if (!digest_fits(key->remote->kind(), digest)) {
        // Not an error worth a text: libssl probes and skips.
        return 0;
    }
    // The context is written only once the digest has been accepted, so a refused probe leaves it
    // unchanged.
    ctx->key = key;
    ctx->digest = digest;
    // Reset before the parameters are applied: a reused context must not keep PSS from an earlier
    // signature, while a padding mode in `params` still wins.
    ctx->padding = RSA_PKCS1_PADDING;
    return sig_set_ctx_params(vctx, params);
}

int sig_digest_sign(void* vctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
                    const unsigned char* tbs, std::size_t tbslen) noexcept {
    auto* ctx = static_cast<SigCtx*>(vctx);
    if (!ctx || !ctx->key || !siglen) return 0;
    try {
        // An upper bound, not the exact length: a P-256 key reports 72 bytes, but its DER
        // signature is often 70 or 71. The real length is written to `siglen` after signing.
        const int max_size = EVP_PKEY_get_size(ctx->key->pub);
        if (max_size <= 0) {
            raise_error(__func__, "cannot size the signature");
            return 0;
        }
        if (!sig) {
            *siglen = static_cast<std::size_t>(max_size);
            return 1;
        }
        const RemoteSigningKey& remote = *ctx->key->remote;
        // Resolved here and not at init, because the padding can still be changed through
        // sig_set_ctx_params in between.
        auto scheme = scheme_for(remote.kind(), ctx->digest, ctx->padding);
        std::optional<RemoteSigner> signer;
        if (scheme) signer = remote.signer_for(*scheme);
        if (!signer) {
            raise_error(__func__, "no signature scheme of this key matches the requested digest and padding");
            return 0;
        }
        // Blocks or suspends nothing by itself here: the signer gets the message, the check for
        // its reply and the in_job() context, and returns either the signature bytes or an error.
        auto result = signer->sign(rsp::ByteView(tbs, tbslen), signature_check(*ctx->key, *scheme, tbs, tbslen),
                                   AsyncSignContext::in_job());
        if (!result.ok()) {
            raise_error(__func__, result.error().message().c_str());
            return 0;
        }
        rsp::Bytes& bytes = result.value();
        // Checked before the copy, as `sigsize` is the capacity of the caller's buffer. The
        // returned bytes are wiped on this path as well as after a successful copy.
        if (bytes.size() > sigsize) {
            std::string text = fmt::format("signature of {} bytes does not fit in {}", bytes.size(), sigsize);
            OPENSSL_cleanse(bytes.data(), bytes.size());
            raise_error(__func__, text.c_str());
            return 0;
        }
        std::memcpy(sig, bytes.data(), bytes.size());
        *siglen = bytes.size();
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return 1;
    } catch (...) {
        // The function is noexcept, so an exception that got past this point would end the
        // process.
        raise_error(__func__, "unexpected failure while signing");
        return 0;
    }
}

// These pointers compile only if each function has exactly the parameters OpenSSL expects. The
// dispatch table cannot check that, because it stores every entry as the same generic function
// type.
[[maybe_unused]] OSSL_FUNC_signature_newctx_fn* const check_newctx = sig_newctx;
[[maybe_unused]] OSSL_FUNC_signature_freectx_fn* const check_freectx = sig_freectx;
[[maybe_unused]] OSSL_FUNC_signature_digest_sign_init_fn* const check_init = sig_digest_sign_init;
[[maybe_unused]] OSSL_FUNC_signature_digest_sign_fn* const check_sign = sig_digest_sign;
[[maybe_unused]] OSSL_FUNC_signature_set_ctx_params_fn* const check_set = sig_set_ctx_params;
[[maybe_unused]] OSSL_FUNC_signature_settable_ctx_params_fn* const check_settable = sig_settable_ctx_params;

}  // namespace

// OpenSSL reads entries up to the zero id, so that one must stay last. There are no update or
// final entries: a message can be signed only in one call.
const OSSL_DISPATCH SIGNATURE[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, fn(&sig_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, fn(&sig_freectx)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, fn(&sig_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, fn(&sig_digest_sign)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, fn(&sig_set_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, fn(&sig_settable_ctx_params)},
    {0, nullptr},
};

}  // namespace vellumgate::provider
