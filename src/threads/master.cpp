#include "threads/master.h"
#include "base/event/loop.h"
#include "threads/reportable.h"

namespace Threads {

Master::Master(Tavolen::Event::Loop* loop, Config::SMTP const& smtp, Smtp::Connections* connections)
    : smtp_(smtp), watcher_(loop, this), connections_(connections) {}

Master::~Master() = default;

void Master::transfer(Status::Reportable* report) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(report);
    }
    watcher_.synchronizeLater();
}

void Master::onSynchronize() {
    std::vector<Status::Reportable*> reports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports.swap(reports_);
    }
    for (auto* report : reports) report->report();
}

} // namespace Threads
