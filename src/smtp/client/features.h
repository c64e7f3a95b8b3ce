#pragma once
// What the remote server offers, from its EHLO reply. The 8-bit flag of the base
// stands for 8BITMIME; the line limits are those of standard capabilities.
#include <cstdint>
#include "mime/capabilities.h"

namespace Smtp {

class Answer;
class Credentials;

class Features : public Tavolen::Mime::Capabilities {
public:
    // AUTH mechanisms are recorded only when the credentials carry a user name
    explicit Features(Credentials const& credentials);
    ~Features() override = default;

    // records the extension one line of a 250 reply to EHLO names
    void parse(Answer const& line);
    // forgets everything offered (after STARTTLS the server is asked again)
    void clear();

    bool authAllowed() const { return auth_; }
    bool pipelining() const { return pipelining_; }
    bool starttls() const { return starttls_; }
    bool smtputf8() const { return smtputf8_; }
    bool dsn() const { return dsn_; }
    bool crammd5() const { return crammd5_; }
    bool login() const { return login_; }
    bool plain() const { return plain_; }
    // SIZE offered (RFC 1870), and the largest message it takes: 0 when it named none
    bool size() const { return size_; }
    std::uint64_t sizeLimit() const { return sizeLimit_; }

private:
    void parseSize(char const* text, std::size_t size);

    bool auth_;
    bool pipelining_ = false, starttls_ = false, smtputf8_ = false, dsn_ = false;
    bool crammd5_ = false, login_ = false, plain_ = false;
    bool size_ = false;
    std::uint64_t sizeLimit_ = 0;
};

} // namespace Smtp
