#pragma once
// The two body collectors: raw bytes, and URL-encoded forms decoded as they arrive.
#include <cstdint>
#include <string>
#include <vector>
#include "http/server/handler.h"
#include "http/server/header.h"

namespace Tavolen::Httpd {

// the largest body either collector takes (unless it is given a smaller bound)
constexpr std::uint64_t bodyLimit = 10485760;

class DataCollector : public Collector {
public:
    DataCollector(Handler* handler, Header const& header, std::uint64_t limit = bodyLimit);
    std::uint64_t limit() const override { return limit_; }
    void onData(Connection* connection, char const* data, std::size_t size) override;
    Receiver* onCompleted(Connection* connection) override;
    void onAborted(Connection* connection) override;

private:
    Handler* handler_;
    Header header_;
    std::vector<char> bytes_;
    std::uint64_t limit_;
};

class FormCollector : public Collector {
public:
    FormCollector(Handler* handler, Header const& header, std::uint64_t limit = bodyLimit);
    std::uint64_t limit() const override { return limit_; }
    void onData(Connection* connection, char const* data, std::size_t size) override;
    Receiver* onCompleted(Connection* connection) override;
    void onAborted(Connection* connection) override;

private:
    Handler* handler_;
    Header header_;
    Variables variables_;
    std::string tail_;
    std::uint64_t received_ = 0;
    std::uint64_t limit_;
};

} // namespace Tavolen::Httpd
