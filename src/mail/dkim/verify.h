#pragma once
// DKIM verification: whether one signature of a received object holds, as a status with
// a result (compared by identity with the constants of Status) and a constant reason.
// No initialize throws.
#include <string>
#include <unordered_map>
#include <vector>
#include <string>
#include "mail/dkim/canonical.h"

namespace Tavolen::Dns {
class Context;
class DkimRecord;
class DkimRecords;
}

namespace Tavolen::OpenSSL {
class PublicKey;
}

namespace Tavolen::Mime {

class Header;
class Line;
class Object;

class Status {
public:
    static char const* const pass;
    static char const* const fail;
    static char const* const permerror;
    static char const* const temperror;
    static char const* const none;

    explicit Status(char const* result = permerror, char const* reason = nullptr) : result_(result), reason_(reason) {}

    char const* result() const { return result_; }
    // why the result is not pass; null when there is nothing to say
    char const* reason() const { return reason_; }
    void result(char const* value) { result_ = value; }
    void reason(char const* value) { reason_ = value; }

protected:
    // sets both and returns the result
    char const* set(char const* result, char const* reason) {
        reason_ = reason;
        return result_ = result;
    }

    char const* result_;
    char const* reason_;
};

class SignatureStatus : public Status {
public:
    using Status::Status;
    virtual ~SignatureStatus() = default;

    // looks the key records up (blocking) and verifies
    char const* initialize(Dns::Context& context, Object const& object, DkimSignature const& signature);
    // tries the records in order; the first pass wins, else the last result stays
    char const* initialize(Object const& object, DkimSignature const& signature, Dns::DkimRecords const& records);
    char const* initialize(Object const& object, DkimSignature const& signature, Dns::DkimRecord const& record);
    // verifies with the key; strict: the record carries the flag s
    virtual char const* initialize(Object const& object, DkimSignature const& signature,
                                   OpenSSL::PublicKey const& key, bool strict);

    // the body hashes of the object shared by its signatures (the caller keeps them alive
    // while this status verifies); without them each verification hashes the body itself
    void bodies(BodyHashes* hashes) { bodies_ = hashes; }

protected:
    BodyHashes* bodies_ = nullptr;
};

class DkimStatus : public SignatureStatus {
public:
    explicit DkimStatus(DkimSignature const* signature) : signature_(signature) {}

    using SignatureStatus::initialize;
    // checks the signer's identity first
    char const* initialize(Object const& object, DkimSignature const& signature, OpenSSL::PublicKey const& key,
                           bool strict) override;

    DkimSignature const* signature() const { return signature_; }

private:
    DkimSignature const* signature_;
};

// A signature value with the value of its b tag removed ("b=" stays; folds inside it go).
class NakedSignature {
public:
    NakedSignature(char const* data, std::size_t size);
    virtual ~NakedSignature() = default;
    std::string const& str() const { return text_; }

private:
    std::string text_;
};

// Hands out the lines of a header by name, the lowest line of a name first. The lines
// are indexed by name once, so a signature costs time linear in its names and the lines.
class ShrinkingHeader {
public:
    explicit ShrinkingHeader(Header const* header);
    virtual ~ShrinkingHeader() = default;
    // the next line of the name, or null when none is left
    Line const* next(std::string const& name);

private:
    struct Lines {
        // positions, bottom first
        std::vector<std::size_t> positions;
        std::size_t taken = 0;
    };
    Header const* header_;
    std::unordered_map<std::string, Lines> names_;
};

} // namespace Tavolen::Mime
