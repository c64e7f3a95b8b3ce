#pragma once
// The received, download and web-access logs and their records.
#include <cstddef>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "base/toolbox/datetime.h"
#include "dns/resolver/ipaddress.h"
#include "log/delivery/writer.h"

namespace Log {

// One received message, as published. Its document is its own (Received::append
// copies it): no other thread holds a part of it.
class ReceivedRecord : public Record {
public:
    static constexpr uint32_t kind = 2000;

    ReceivedRecord(Tavolen::JSON::Value json, double time) : json_(std::move(json)), time_(time) {}

    void write(Quillet::Data& data) const override;
    Grindel::Output& write(Grindel::Output& output) const override;

private:
    Tavolen::JSON::Value json_;
    double time_;
};

// One fetched resource.
class DownloadRecord : public Record {
public:
    static constexpr uint32_t kind = 3000;

    DownloadRecord(std::string url, double time) : url_(std::move(url)), time_(time) {}

    void write(Quillet::Data& data) const override;
    Grindel::Output& write(Grindel::Output& output) const override;

private:
    std::string url_;
    double time_;
};

// One request of the management web server.
class WwwRecord : public Record {
public:
    static constexpr uint32_t kind = 4001;

    class Data {
    public:
        // the request text is "<method> <resource>", never cut; the authentication
        // ("none" when not logged on) is cut to 255 bytes
        Data(Tavolen::Toolbox::DateTime time, Tavolen::Dns::IpAddress address, char const* method,
             char const* resource, char const* authentication);
        Data(Data const&) = delete;
        Data& operator=(Data const&) = delete;
        virtual ~Data();

        char const* request() const { return request_; }
        char const* authentication() const { return authentication_; }
        // the address in its standard text form; std::runtime_error when it has none
        std::string ip() const;

        void write(Quillet::Data& data) const;
        Grindel::Output& write(Grindel::Output& output) const;

    private:
        Tavolen::Toolbox::DateTime time_;
        Tavolen::Dns::IpAddress address_;
        char buffer_[1024];
        char* request_;
        char authentication_[256];
    };

    explicit WwwRecord(std::shared_ptr<Data const> data) : data_(std::move(data)) {}

    void write(Quillet::Data& data) const override { data_->write(data); }
    Grindel::Output& write(Grindel::Output& output) const override { return data_->write(output); }

private:
    std::shared_ptr<Data const> data_;
};

// The received log.
class Received : public Base<ReceivedRecord> {
public:
    Received(Files& files, Config::Log const& settings, std::size_t limit = defaultLimit)
        : Base<ReceivedRecord>(files, settings, "received", limit) {
        start();
    }
    ~Received() override { stop(); }
    // logs a message at the time of its "received" member (now when it has none); the
    // record copies the document, which the caller may change or let go at once
    void append(Tavolen::JSON::Value const& json);
};

// The download log.
class Downloads : public Base<DownloadRecord> {
public:
    Downloads(Files& files, Config::Log const& settings, std::size_t limit = defaultLimit)
        : Base<DownloadRecord>(files, settings, "download", limit) {
        start();
    }
    ~Downloads() override { stop(); }
    void append(std::string const& url, double time) { enqueue(DownloadRecord(url, time)); }
};

// The web-access log; the web server queues its records directly.
class Www : public Base<WwwRecord> {
public:
    Www(Files& files, Config::Log const& settings, std::size_t limit = defaultLimit)
        : Base<WwwRecord>(files, settings, "www", limit) {
        start();
    }
    ~Www() override { stop(); }
};

} // namespace Log
