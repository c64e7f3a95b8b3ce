#include "status/core/fanouts.h"

namespace Status {

// --- RootWatchers

void RootWatchers::notify(Events::Message const& event) const {
    if (ExtWatcher const* own = root_->watchers()) own->notify(event);
    root_->fan([&event](ExtWatcher const* node) {
        node->notify(event);
        return false;
    });
}

void RootWatchers::notify(Tag const& tag, Events::Message const& event) const {
    if (ExtWatcher const* own = root_->watchers()) own->notify(tag, event);
    root_->fan([&tag, &event](ExtWatcher const* node) {
        node->notify(tag, event);
        return false;
    });
}

bool RootWatchers::monitored(bool tags) const {
    if (root_->monitors() == 0) return false;
    if (tags) return true;
    ExtWatcher const* own = root_->watchers();
    if (own && own->monitored(false)) return true;
    return root_->fan([](ExtWatcher const* node) { return node->monitored(false); });
}

// --- MtaIpWatchers

void MtaIpWatchers::notify(Events::Message const& event) const {
    if (ExtWatcher const* root = root_->watchers()) root->notify(event);
    if (ExtWatcher const* own = node_->watchers()) own->notify(event);
    node_->fan([&event](ExtWatcher const* node) {
        node->notify(event);
        return false;
    });
}

void MtaIpWatchers::notify(Tag const& tag, Events::Message const& event) const {
    if (ExtWatcher const* root = root_->watchers()) root->notify(tag, event);
    if (ExtWatcher const* own = node_->watchers()) own->notify(tag, event);
    node_->fan([&tag, &event](ExtWatcher const* node) {
        node->notify(tag, event);
        return false;
    });
}

bool MtaIpWatchers::any(bool tags) const {
    ExtWatcher const* root = root_->watchers();
    if (root && root->monitored(tags)) return true;
    ExtWatcher const* own = node_->watchers();
    if (own && own->monitored(tags)) return true;
    return node_->fan([tags](ExtWatcher const* node) { return node->monitored(tags); });
}

bool MtaIpWatchers::monitored(bool tags) const {
    if (root_->monitors() == 0) return false;
    return any(tags);
}

// --- DomainWatchers

bool DomainWatchers::monitored(bool tags) const {
    if (!group_->members()) return false;
    if (tags && root_->monitors() == 0) return false;
    return any(tags);
}

// --- Watchers

bool Watchers::add(ExtWatcher const* entry) {
    if (size_ == capacity) return false;
    entries_[size_++] = entry;
    return true;
}

void Watchers::notify(Events::Message const& event) const {
    if (ExtWatcher const* root = root_->watchers()) root->notify(event);
    for (std::size_t i = 0; i < size_; ++i)
        if (entries_[i]) entries_[i]->notify(event);
}

void Watchers::notify(Tag const& tag, Events::Message const& event) const {
    if (ExtWatcher const* root = root_->watchers()) root->notify(tag, event);
    for (std::size_t i = 0; i < size_; ++i)
        if (entries_[i]) entries_[i]->notify(tag, event);
}

bool Watchers::monitored(bool tags) const {
    if (tags && root_->monitors() == 0) return false;
    ExtWatcher const* root = root_->watchers();
    if (root && root->monitored(tags)) return true;
    for (std::size_t i = 0; i < size_; ++i)
        if (entries_[i] && entries_[i]->monitored(tags)) return true;
    return false;
}

} // namespace Status
