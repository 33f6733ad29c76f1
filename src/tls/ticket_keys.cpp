/*
 * Loads session ticket keys from files, hands them to OpenSSL and re-reads them on a timer.
 * read_ticket_keys turns a comma-separated list into an ordered set of keys: the first seals new
 * tickets and the rest still open older ones. A TicketKeyStore holds the set as an immutable
 * vector behind a mutex; the ticket callback takes a snapshot for each call, while the refresh
 * loop swaps in a new vector when the files have changed. use_ticket_keys ties a store to an
 * SSL_CTX, which then shares ownership of it.
 */
#include "tls/ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/io.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view TARGET = "vellumgate::proxy";
constexpr std::size_t LONG_FILE = 80;
constexpr std::size_t SHORT_FILE = 48;

// The file's size is its format: 80 bytes or 48, with no header. A trailing newline makes 81 or 49
// bytes and is turned down.
Result<TicketKey> read_key_file(const std::string& setting, const std::string& path) {
    const std::string context = fmt::format("{}: read {}", setting, path);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::from(std::error_code(errno ? errno : EIO, std::system_category())).context(context);
    // One byte more than the longest layout tells a longer file apart
    // without reading all of it.
    std::array<char, LONG_FILE + 1> buf{};
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A file shorter than the buffer sets eof and fail, which is normal here; bad alone means a
    // read error. The byte count then decides.
    if (in.bad()) return Error::from(std::error_code(errno ? errno : EIO, std::system_category())).context(context);
    const auto size = static_cast<std::size_t>(in.gcount());
    if (size != LONG_FILE && size != SHORT_FILE) {
        // The buffer may hold key bytes even when the size is wrong, so it is wiped before this
        // return as well.
        OPENSSL_cleanse(buf.data(), buf.size());
        return Error(fmt::format("{}: {} holds {}{} bytes; a ticket key file holds 80 (or 48)", setting, path, size,
                                 size > LONG_FILE ? " or more" : ""));
    }
    TicketKey key;
    const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
    std::copy_n(b, 16, key.name.begin());
    // The two layouts differ in order as well as in length. The long one has the name in bytes
    // 0-15, the HMAC key in 16-47 and the AES key in 48-79; the short one puts the AES key (16-31)
    // before the HMAC key (32-47). Mixing them up would load without an error and yield tickets
    // that other holders of the file cannot open.
    if (size == LONG_FILE) {
        std::copy_n(b + 16, 32, key.hmac_key.begin());
        std::copy_n(b + 48, 32, key.aes_key.begin());
    } else {
        key.key_bytes = 16;
        std::copy_n(b + 16, 16, key.aes_key.begin());
        std::copy_n(b + 32, 16, key.hmac_key.begin());
    }
    OPENSSL_cleanse(buf.data(), buf.size());
    return key;
}

// Order counts: the same keys with another one in front are a change, since the first key seals.
bool same_keys(const std::vector<TicketKey>& a, const std::vector<TicketKey>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const TicketKey& x, const TicketKey& y) {
               return x.key_bytes == y.key_bytes && x.name == y.name && x.hmac_key == y.hmac_key &&
                      x.aes_key == y.aes_key;
           });
}

const EVP_CIPHER* cipher_of(const TicketKey& key) {
    return key.key_bytes == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
}

// Keys the HMAC of a ticket (SHA-256 in both layouts).
bool set_hmac(EVP_MAC_CTX* hctx, const TicketKey& key) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<std::uint8_t*>(key.hmac_key.data()),
                                          key.key_bytes),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

// Where an SSL_CTX keeps its handle on the store; freed with the SSL_CTX.
void free_store(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<TicketKeyStore>*>(ptr);
}

// The static makes threads that get here together share one registration, so the index is the same
// for setting and for reading the handle. A failed registration stays negative.
int store_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_store);
    return index;
}

// Sealing (enc = 1): the first key, a fresh IV. Opening: the key the ticket
// names; 1 when that is the first key, 2 (seal a new ticket) for an older
// one, 0 (full handshake) for a key not held.
int on_ticket_key(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx,
                  int enc) noexcept {
    const auto* handle = static_cast<const std::shared_ptr<TicketKeyStore>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
    // Without keys, sealing reports an error, while opening reports an unknown ticket, so that the
    // client falls back to a full handshake.
    if (!handle || !*handle) return enc ? -1 : 0;
    // The snapshot keeps this vector alive to the end of the call, even if a reload replaces the
    // store's keys meanwhile.
    const std::shared_ptr<const std::vector<TicketKey>> keys = (*handle)->keys();
    if (!keys || keys->empty()) return enc ? -1 : 0;
    if (enc) {
        const TicketKey& key = keys->front();
        const EVP_CIPHER* cipher = cipher_of(key);
        const int iv_len = EVP_CIPHER_get_iv_length(cipher);
        // The name goes into the ticket in clear, so that the opening side can find the key again.
        std::memcpy(key_name, key.name.data(), key.name.size());
        if (iv_len <= 0 || RAND_bytes(iv, iv_len) != 1) return -1;
        if (EVP_EncryptInit_ex(cctx, cipher, nullptr, key.aes_key.data(), iv) != 1 || !set_hmac(hctx, key)) return -1;
        return 1;
    }
    // The first key with the ticket's name is the one used; a later key with the same name would
    // not be tried. After putting a new file in front of the old one, a ticket sealed with the old
    // key matches at i = 1 and returns 2, so the client gets one under the new key.
    for (std::size_t i = 0; i < keys->size(); ++i) {
        const TicketKey& key = (*keys)[i];
        if (std::memcmp(key_name, key.name.data(), key.name.size()) != 0) continue;
        if (EVP_DecryptInit_ex(cctx, cipher_of(key), nullptr, key.aes_key.data(), iv) != 1 || !set_hmac(hctx, key))
            return 0;
        return i == 0 ? 1 : 2;
    }
    return 0;
}

// The wait comes first, because the store already holds keys when the loop starts. The loop has no
// exit of its own and keeps the store alive through its parameter.
asio::awaitable<void> refresh_loop(std::shared_ptr<TicketKeyStore> store, std::chrono::seconds interval,
                                   BlockingPool& pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool warned = false;
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(use_nothrow);
        struct Outcome {
            Status status = Ok{};
            bool changed = false;
        };
        // File reads may block, so they run on the pool and not on the worker that serves
        // connections. Exceptions become a failed status, which lets the loop go on to the next
        // interval.
        auto job = [store]() -> Outcome {
            Outcome out;
            try {
                out.status = store->reload(out.changed);
            } catch (const std::exception& e) {
                out.status = Error(std::string("re-read failed: ") + e.what());
            }
            return out;
        };
        Outcome outcome = co_await run_blocking(pool, std::move(job));
        if (!outcome.status.ok()) {
            // A run of failures logs one warning, and a success arms it again. The previous keys
            // stay in use meanwhile.
            if (!warned) {
                VG_WARN(TARGET, "TLS ticket keys kept: " + outcome.status.error().alternate());
                warned = true;
            }
            continue;
        }
        warned = false;
        if (outcome.changed) VG_INFO(TARGET, "TLS ticket keys reloaded", log::field("keys", store->keys()->size()));
    }
}

}  // namespace

// The name is not wiped: it is no secret, as tickets carry it in clear.
TicketKey::~TicketKey() {
    OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
    OPENSSL_cleanse(aes_key.data(), aes_key.size());
}

Result<std::vector<TicketKey>> read_ticket_keys(const std::string& setting, const std::string& list) {
    std::vector<TicketKey> keys;
    std::size_t start = 0;
    while (true) {
        // The last path has no comma after it; find then gives npos, which min turns into the
        // list's size, the mark that ends the loop. "a, b" yields "a" and "b", but "a," leaves an
        // empty path after the comma and is an error, as is an empty list.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::string_view path = std::string_view(list).substr(start, comma - start);
        while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
        while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.remove_suffix(1);
        if (path.empty()) return Error(fmt::format("{} has an empty path in '{}'", setting, list));
        auto key = read_key_file(setting, std::string(path));
        // One unreadable file fails the whole list, so callers never get a partial set.
        if (!key) return std::move(key).error();
        keys.push_back(std::move(*key));
        if (comma == list.size()) break;
        start = comma + 1;
    }
    return keys;
}

TicketKeyStore::TicketKeyStore(std::string list, std::vector<TicketKey> keys)
    : list_(std::move(list)), keys_(std::make_shared<const std::vector<TicketKey>>(std::move(keys))) {}

// The lock covers just the copy of the pointer; readers then use the vector without it, which
// works because it is const.
std::shared_ptr<const std::vector<TicketKey>> TicketKeyStore::keys() const {
    std::lock_guard lock(mu_);
    return keys_;
}

// Files are read before the lock is taken, so handshakes do not wait for the disk. On an error or
// with equal keys the store stays as it was and `changed` stays false.
Status TicketKeyStore::reload(bool& changed) {
    changed = false;
    auto fresh = read_ticket_keys("TLS_TICKET_KEY_FILE", list_);
    if (!fresh) return std::move(fresh).error();
    auto next = std::make_shared<const std::vector<TicketKey>>(std::move(*fresh));
    // Declared outside the locked block so that the old vector, if this was its last owner, is
    // wiped and freed after the mutex is released.
    std::shared_ptr<const std::vector<TicketKey>> previous;
    {
        std::lock_guard lock(mu_);
        if (same_keys(*keys_, *next)) return Ok{};
        previous = std::exchange(keys_, std::move(next));
    }
    changed = true;
    return Ok{};
}

Status use_ticket_keys(SSL_CTX* ctx, std::shared_ptr<TicketKeyStore> store) {
    ERR_clear_error();
    if (store_index() < 0) return openssl_error("configure TLS session tickets");
    auto* handle = new std::shared_ptr<TicketKeyStore>(std::move(store));
    // Once this succeeds the SSL_CTX owns the handle and free_store deletes it; until then it has
    // to be deleted here. That is why the failure path below does not delete it.
    if (SSL_CTX_set_ex_data(ctx, store_index(), handle) != 1) {
        delete handle;
        return openssl_error("configure TLS session tickets");
    }
    if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, on_ticket_key) != 1) return openssl_error("configure TLS session tickets");
    // Stateless tickets: the session travels in the ticket, not in this
    // process's cache.
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    return Ok{};
}

void start_ticket_key_refresh(std::shared_ptr<TicketKeyStore> store, std::uint64_t interval_secs, Runtime& runtime) {
    if (interval_secs == 0) return;
    // A century stays far inside the timer's range, whatever the setting.
    const std::chrono::seconds interval(std::min<std::uint64_t>(interval_secs, 100ull * 365 * 24 * 3600));
    asio::co_spawn(runtime.next_worker(), refresh_loop(std::move(store), interval, runtime.blocking()),
                   asio::detached);
}

}  // namespace vellumgate
