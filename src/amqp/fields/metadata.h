#pragma once
#include "amqp/fields/booleanset.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// The content properties of a message, each with its presence flag; encoded
// as the property part of a content header.
class MetaData {
protected:
    BooleanSet _bools1;
    BooleanSet _bools2;
    ShortString _contentType;
    ShortString _contentEncoding;
    Table _headers;
    UOctet _deliveryMode;
    UOctet _priority;
    ShortString _correlationID;
    ShortString _replyTo;
    ShortString _expiration;
    ShortString _messageID;
    Timestamp _timestamp;
    ShortString _typeName;
    ShortString _userID;
    ShortString _appID;
    ShortString _clusterID;

public:
    MetaData() = default;
    // decodes the property flags and the properties that they announce
    explicit MetaData(InBuffer &in);
    // the same, the content type read into the room of the string
    MetaData(InBuffer &in, std::string &&room);
    MetaData(const MetaData &) = default;
    MetaData(MetaData &&) noexcept = default;
    MetaData &operator=(const MetaData &) = default;
    MetaData &operator=(MetaData &&) noexcept = default;
    virtual ~MetaData() = default;

    // copies every flag and every value, present or not
    void set(const MetaData &that) { *this = that; }

    bool hasContentType() const { return _bools1.get(7); }
    bool hasContentEncoding() const { return _bools1.get(6); }
    bool hasHeaders() const { return _bools1.get(5); }
    bool hasDeliveryMode() const { return _bools1.get(4); }
    bool hasPriority() const { return _bools1.get(3); }
    bool hasCorrelationID() const { return _bools1.get(2); }
    bool hasReplyTo() const { return _bools1.get(1); }
    bool hasExpiration() const { return _bools1.get(0); }
    bool hasMessageID() const { return _bools2.get(7); }
    bool hasTimestamp() const { return _bools2.get(6); }
    bool hasTypeName() const { return _bools2.get(5); }
    bool hasUserID() const { return _bools2.get(4); }
    bool hasAppID() const { return _bools2.get(3); }
    bool hasClusterID() const { return _bools2.get(2); }

    const std::string &contentType() const { return _contentType.value(); }
    const std::string &contentEncoding() const { return _contentEncoding.value(); }
    const Table &headers() const { return _headers; }
    uint8_t deliveryMode() const { return _deliveryMode.value(); }
    uint8_t priority() const { return _priority.value(); }
    const std::string &correlationID() const { return _correlationID.value(); }
    const std::string &replyTo() const { return _replyTo.value(); }
    const std::string &expiration() const { return _expiration.value(); }
    const std::string &messageID() const { return _messageID.value(); }
    uint64_t timestamp() const { return _timestamp.value(); }
    const std::string &typeName() const { return _typeName.value(); }
    const std::string &userID() const { return _userID.value(); }
    const std::string &appID() const { return _appID.value(); }
    const std::string &clusterID() const { return _clusterID.value(); }

    // the string setters refuse texts longer than 255 bytes (std::length_error)
    // and then leave the property as it was
    void setContentType(const std::string &value) { _contentType = value, _bools1.set(7, true); }
    void setContentType(std::string &&value) { _contentType = ShortString(std::move(value)), _bools1.set(7, true); }
    void setContentEncoding(const std::string &value) { _contentEncoding = value, _bools1.set(6, true); }
    void setContentEncoding(std::string &&value)
    {
        _contentEncoding = ShortString(std::move(value)), _bools1.set(6, true);
    }
    void setHeaders(const Table &value) { _headers = value, _bools1.set(5, true); }
    // takes the table over (no copy of its entries)
    void setHeaders(Table &&value) { _headers = std::move(value), _bools1.set(5, true); }
    void setDeliveryMode(uint8_t value) { _deliveryMode = value, _bools1.set(4, true); }
    void setPriority(uint8_t value) { _priority = value, _bools1.set(3, true); }
    void setCorrelationID(const std::string &value) { _correlationID = value, _bools1.set(2, true); }
    void setReplyTo(const std::string &value) { _replyTo = value, _bools1.set(1, true); }
    void setExpiration(const std::string &value) { _expiration = value, _bools1.set(0, true); }
    void setMessageID(const std::string &value) { _messageID = value, _bools2.set(7, true); }
    void setTimestamp(uint64_t value) { _timestamp = value, _bools2.set(6, true); }
    void setTypeName(const std::string &value) { _typeName = value, _bools2.set(5, true); }
    void setUserID(const std::string &value) { _userID = value, _bools2.set(4, true); }
    void setAppID(const std::string &value) { _appID = value, _bools2.set(3, true); }
    void setClusterID(const std::string &value) { _clusterID = value, _bools2.set(2, true); }

    // hands the content type's text over with its room (the property stays as it is
    // flagged, its text empty)
    std::string takeContentType() { return _contentType.take(); }

    // encoded size in bytes: the two flag octets and every present property
    uint32_t size() const;
    void fill(OutBuffer &buffer) const;
};

} // namespace AMQP
