/*
 * Attaches signing keys to a message in stages: first the keys that sign everything, then those
 * remembered for the sender's domain, and a pattern search only for a domain not yet seen. The
 * remembered keys are bare pointers into the current settings, so both memories must be emptied
 * whenever the settings change.
 */
#include "dkim/cache.h"
#include "dkim/settings.h"
#include "mail/message.h"
#include "mime/address.h"

namespace DKIM {

Cache& Cache::operator=(Settings const* settings) {
    settings_ = settings;
    found_.clear();
    missing_.clear();
    return *this;
}

bool Cache::applyto(Tavolen::Mail::Message* message, char const* authservId) {
    if (!settings_ || settings_->keys().empty()) return false;
    bool result = settings_->always(message, authservId);
    Tavolen::Mime::Mailbox const* sender = message->sender();
    if (!sender) return result;
    Tavolen::Dns::Hostname domain;
    try {
        domain = Tavolen::Dns::Hostname(sender->address().unicodeDomain().c_str(), false);
    } catch (std::exception const&) {
        // a domain that is no host name has no keys of its own
        return result;
    }
    if (domain.empty() || missing_.count(domain)) return result;
    auto range = found_.equal_range(domain);
    if (range.first != range.second) {
        for (auto it = range.first; it != range.second; ++it) attach(*it->second, message, authservId);
        return true;
    }
    // The final true skips keys that always() has attached already, so none is attached twice. A
    // domain matched only by such keys goes into missing_.
    bool any = settings_->search(
        domain,
        [&](Key const& key) {
            found_.emplace(domain, &key);
            attach(key, message, authservId);
        },
        true);
    if (any) return true;
    missing_.insert(domain);
    return result;
}

} // namespace DKIM
