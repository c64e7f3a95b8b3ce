#include "amqp/fields/metadata.h"

namespace AMQP {

MetaData::MetaData(InBuffer &in) : MetaData(in, std::string()) {}

MetaData::MetaData(InBuffer &in, std::string &&room) : _bools1(in), _bools2(in)
{
    if (hasContentType()) _contentType = ShortString(in, std::move(room));
    if (hasContentEncoding()) _contentEncoding = ShortString(in);
    if (hasHeaders()) _headers = Table(in);
    if (hasDeliveryMode()) _deliveryMode = UOctet(in);
    if (hasPriority()) _priority = UOctet(in);
    if (hasCorrelationID()) _correlationID = ShortString(in);
    if (hasReplyTo()) _replyTo = ShortString(in);
    if (hasExpiration()) _expiration = ShortString(in);
    if (hasMessageID()) _messageID = ShortString(in);
    if (hasTimestamp()) _timestamp = Timestamp(in);
    if (hasTypeName()) _typeName = ShortString(in);
    if (hasUserID()) _userID = ShortString(in);
    if (hasAppID()) _appID = ShortString(in);
    if (hasClusterID()) _clusterID = ShortString(in);
}

uint32_t MetaData::size() const
{
    uint64_t result = 2;
    if (hasContentType()) result += _contentType.size();
    if (hasContentEncoding()) result += _contentEncoding.size();
    if (hasHeaders()) result += _headers.size();
    if (hasDeliveryMode()) result += _deliveryMode.size();
    if (hasPriority()) result += _priority.size();
    if (hasCorrelationID()) result += _correlationID.size();
    if (hasReplyTo()) result += _replyTo.size();
    if (hasExpiration()) result += _expiration.size();
    if (hasMessageID()) result += _messageID.size();
    if (hasTimestamp()) result += _timestamp.size();
    if (hasTypeName()) result += _typeName.size();
    if (hasUserID()) result += _userID.size();
    if (hasAppID()) result += _appID.size();
    if (hasClusterID()) result += _clusterID.size();
    return static_cast<uint32_t>(result);
}

void MetaData::fill(OutBuffer &buffer) const
{
    _bools1.fill(buffer);
    _bools2.fill(buffer);
    if (hasContentType()) _contentType.fill(buffer);
    if (hasContentEncoding()) _contentEncoding.fill(buffer);
    if (hasHeaders()) _headers.fill(buffer);
    if (hasDeliveryMode()) _deliveryMode.fill(buffer);
    if (hasPriority()) _priority.fill(buffer);
    if (hasCorrelationID()) _correlationID.fill(buffer);
    if (hasReplyTo()) _replyTo.fill(buffer);
    if (hasExpiration()) _expiration.fill(buffer);
    if (hasMessageID()) _messageID.fill(buffer);
    if (hasTimestamp()) _timestamp.fill(buffer);
    if (hasTypeName()) _typeName.fill(buffer);
    if (hasUserID()) _userID.fill(buffer);
    if (hasAppID()) _appID.fill(buffer);
    if (hasClusterID()) _clusterID.fill(buffer);
}

} // namespace AMQP
