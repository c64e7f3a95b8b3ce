#include "nosql/couchbase/store.h"
#include <stdexcept>
#include "base/event/loop.h"

namespace Tavolen::NoSql::Couchbase {

namespace {

// the library's answer for a key that does not exist on the server; every other
// failure of a get leaves the value unknown
constexpr lcb_error_t keyMissing = 0x0d;

std::runtime_error failure(lcb_st* instance, lcb_error_t result) {
    char const* text = Couchbase::strerror(instance, result);
    return std::runtime_error(text ? text : "unknown couchbase error");
}

} // namespace

Address::Address(std::string const& text) {
    auto scheme = text.find("://");
    if (scheme == std::string::npos) throw std::runtime_error("invalid couchbase address");
    std::string rest = text.substr(scheme + 3);
    auto at = rest.find('@');
    if (at == std::string::npos) {
        connectionString_ = text;
        return;
    }
    auto slash = rest.find('/');
    if (slash != std::string::npos && slash < at) throw std::runtime_error("invalid couchbase address");
    auto colon = rest.find(':');
    if (colon != std::string::npos && colon < at) {
        user_ = rest.substr(0, colon);
        password_ = rest.substr(colon + 1, at - colon - 1);
    } else {
        user_ = rest.substr(0, at);
    }
    connectionString_ = text.substr(0, scheme + 3) + rest.substr(at + 1);
}

IoOptions::IoOptions(void* loop) {
    lcb_error_t result = Couchbase::create_libev_io_opts(0, &io_, loop);
    if (result != 0) throw failure(nullptr, result);
}

Options::Options(std::string const& address, void* loop) : address_(address), io_(loop), create_{} {
    create_.version = 3;
    create_.v.v3.connstr = address_.connectionString().c_str();
    create_.v.v3.username = address_.user().empty() ? nullptr : address_.user().c_str();
    create_.v.v3.passwd = address_.password().empty() ? nullptr : address_.password().c_str();
    create_.v.v3.io = io_.io();
    create_.v.v3.type = 0;
}

Instance::Instance(Owner* owner, std::string const& address, void* loop) : options_(address, loop) {
    lcb_error_t result = Couchbase::create(&handle_, options_.create());
    if (result != 0) {
        handle_ = nullptr;
        throw failure(nullptr, result);
    }
    try {
        Couchbase::set_cookie(handle_, static_cast<void const*>(owner));
        Couchbase::set_bootstrap_callback(handle_, &Instance::bootstrap_callback);
        Couchbase::set_get_callback(handle_, &Instance::get_callback);
        Couchbase::set_remove_callback(handle_, &Instance::remove_callback);
        Couchbase::set_store_callback(handle_, &Instance::store_callback);
        result = Couchbase::connect(handle_);
        if (result != 0) throw failure(handle_, result);
    } catch (...) {
        // the destructor does not run for a constructor that throws
        Couchbase::destroy(handle_);
        throw;
    }
}

Instance::~Instance() {
    if (!released_ && handle_) Couchbase::destroy(handle_);
}

void Instance::release() {
    if (released_ || !handle_) return;
    released_ = true;
    Couchbase::destroy_async(handle_, nullptr);
}

void Instance::bootstrap_callback(lcb_st* instance, lcb_error_t result) {
    auto* owner = static_cast<Owner*>(const_cast<void*>(Couchbase::get_cookie(instance)));
    owner->onBootstrapped(result);
}

void Instance::get_callback(lcb_st*, void const* cookie, lcb_error_t result, lcb_get_resp_t const* response) {
    auto* request = static_cast<GetRequest*>(const_cast<void*>(cookie));
    Engine::Handler* handler = request->handler();
    Connection* connection = request->connection();
    if (result == 0 && response) {
        auto const& item = response->v.v0;
        std::string value(static_cast<char const*>(item.bytes), item.bytes ? item.nbytes : 0);
        handler->onFound(item.flags != 0 ? Encoding::gzip : Encoding::identity, std::move(value));
    } else if (result == keyMissing) {
        handler->onNotFound();
    } else {
        // a time-out, a lost node, a busy server: the value may well be there
        handler->onFailed();
    }
    delete request;
    connection->answered();
}

void Instance::store_callback(lcb_st*, void const* cookie, lcb_storage_t, lcb_error_t result,
                              lcb_store_resp_t const*) {
    auto* request = static_cast<StoreRequest*>(const_cast<void*>(cookie));
    Connection* connection = request->connection();
    if (result == 0) request->handler()->onStored();
    else request->handler()->onNotStored();
    delete request;
    connection->answered();
}

void Instance::remove_callback(lcb_st*, void const* cookie, lcb_error_t result, lcb_remove_resp_t const*) {
    auto* request = static_cast<RemoveRequest*>(const_cast<void*>(cookie));
    Connection* connection = request->connection();
    if (result == 0) request->handler()->onRemoved();
    else request->handler()->onNotRemoved();
    delete request;
    connection->answered();
}

GetRequest::GetRequest(Connection* connection, Engine::Handler* handler, std::string const& key)
    : Request(connection, handler) {
    command.version = 0;
    command.v.v0.key = key.data();
    command.v.v0.nkey = key.size();
}

StoreRequest::StoreRequest(Connection* connection, Engine::Handler* handler, std::string const& key,
                           Encoding const& encoding, char const* data, std::uint64_t size, std::int64_t expiry)
    : Request(connection, handler) {
    command.version = 0;
    auto& store = command.v.v0;
    store.key = key.data();
    store.nkey = key.size();
    store.bytes = data;
    store.nbytes = static_cast<std::size_t>(size);
    store.flags = encoding.mode() == Encoding::gzip ? 1 : 0;
    store.exptime = static_cast<time_t>(expiry);
    store.operation = PV_LCB_SET;
}

RemoveRequest::RemoveRequest(Connection* connection, Engine::Handler* handler, std::string const& key)
    : Request(connection, handler) {
    command.version = 0;
    command.v.v0.key = key.data();
    command.v.v0.nkey = key.size();
}

Connection::Connection(Engine::Owner* owner, Event::Loop* loop, std::string const& address)
    : owner_(owner), instance_(this, address, loop->loop()) {}

Connection::~Connection() = default;

void Connection::onBootstrapped(lcb_error_t result) {
    if (result == 0) {
        owner_->onReady();
        return;
    }
    char const* text = Couchbase::strerror(instance_.handle(), result);
    owner_->onError(text ? text : "unknown couchbase error");
}

void Connection::refused(lcb_error_t result) {
    char const* text = Couchbase::strerror(instance_.handle(), result);
    owner_->onOperationError((std::string("couchbase refused the request: ") + (text ? text : "unknown error")).c_str());
}

void Connection::get(std::string const& key, Handler* handler) {
    auto* request = new GetRequest(this, handler, key);
    lcb_get_cmd_st const* commands[] = {&request->command};
    // counted first: an answer may come before the call returns
    ++inFlight_;
    lcb_error_t result = Couchbase::get(instance_.handle(), request, 1, commands);
    if (result == 0) return;
    --inFlight_;
    delete request;
    refused(result);
    handler->onFailed();
}

void Connection::set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                     std::int64_t expiry, Handler* handler) {
    auto* request = new StoreRequest(this, handler, key, encoding, data, size, expiry);
    lcb_store_cmd_st const* commands[] = {&request->command};
    // counted first: an answer may come before the call returns
    ++inFlight_;
    lcb_error_t result = Couchbase::store(instance_.handle(), request, 1, commands);
    if (result == 0) return;
    --inFlight_;
    delete request;
    refused(result);
    handler->onNotStored();
}

void Connection::remove(std::string const& key, Handler* handler) {
    auto* request = new RemoveRequest(this, handler, key);
    lcb_remove_cmd_st const* commands[] = {&request->command};
    // counted first: an answer may come before the call returns
    ++inFlight_;
    lcb_error_t result = Couchbase::remove(instance_.handle(), request, 1, commands);
    if (result == 0) return;
    --inFlight_;
    delete request;
    refused(result);
    handler->onNotRemoved();
}

void Connection::answered() {
    if (inFlight_ > 0) --inFlight_;
    if (releasing_ && inFlight_ == 0) instance_.release();
}

void Connection::release() {
    releasing_ = true;
    if (inFlight_ == 0) instance_.release();
}

} // namespace Tavolen::NoSql::Couchbase
