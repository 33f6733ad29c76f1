// Session ticket keys shared by every terminate route and by every process
// given the same key files, so that a session resumes on any of them without
// a new signature. A key file holds 80 bytes (a 16-byte name, a 32-byte
// HMAC-SHA256 key, a 32-byte AES-256-CBC key) or 48 bytes (name, AES-128-CBC
// key, 16-byte HMAC key): the layouts nginx's ssl_session_ticket_key reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/openssl_ptr.hpp"

namespace vellumgate {

class Runtime;

struct TicketKey {
    std::array<std::uint8_t, 16> name{};
    std::array<std::uint8_t, 32> hmac_key{};
    std::array<std::uint8_t, 32> aes_key{};
    std::size_t key_bytes = 32;  // AES and HMAC key length: 32 (80-byte file) or 16 (48-byte file)

    TicketKey() = default;
    TicketKey(const TicketKey&) = default;
    TicketKey& operator=(const TicketKey&) = default;
    ~TicketKey();
};

// The keys of a comma-separated list of files in list order: the first
// encrypts new tickets, all of them decrypt. `setting` names the variable in
// errors.
Result<std::vector<TicketKey>> read_ticket_keys(const std::string& setting, const std::string& list);

// The keys in service, replaced whole by a re-read.
class TicketKeyStore {
public:
    TicketKeyStore(std::string list, std::vector<TicketKey> keys);

    std::shared_ptr<const std::vector<TicketKey>> keys() const;
    // Reads the files again. Unusable files keep the keys in service and
    // return the error; usable ones replace them. True in `changed` when the
    // keys differ from those in service.
    Status reload(bool& changed);
    const std::string& list() const { return list_; }

private:
    const std::string list_;
    mutable std::mutex mu_;
    std::shared_ptr<const std::vector<TicketKey>> keys_;
};

// Makes `ctx` issue stateless tickets sealed with the store's first key and
// accept tickets sealed with any of its keys; a ticket whose key is not
// there gets a full handshake. The SSL_CTX holds a handle on the store.
Status use_ticket_keys(SSL_CTX* ctx, std::shared_ptr<TicketKeyStore> store);

// Re-reads the store's files every `interval_secs` (0: never) on one of the runtime's
// workers (the read itself on the blocking pool). A failed read keeps the
// keys and logs one WARN until a read succeeds again.
void start_ticket_key_refresh(std::shared_ptr<TicketKeyStore> store, std::uint64_t interval_secs, Runtime& runtime);

}  // namespace vellumgate
