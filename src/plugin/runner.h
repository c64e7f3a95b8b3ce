#pragma once
// The hook runner of one SMTP connection (class Smtp::Plugins). For every step that
// plug-ins may watch, the connection hands over the step's arguments and a completion
// (what it does next). The runner calls the step's hook of every plug-in in load
// order; a hook that returns true holds the step and the connection is paused until
// that plug-in resumes it (PV_complete, PV_continue, PV_retry). The completion runs
// exactly once when the step is done, unless the runner goes first or a close step
// replaces the step. Everything runs on the connection's worker thread.
//
// Entry points return true when the step is held (its completion runs later) and
// false when its completion already ran. A step whose hook no plug-in exports costs
// one counter read.
//
// Steps that start while another one is held (the message step runs once per
// recipient) wait in a queue and run one after the other; the connection stays paused
// until all of them completed. A close step replaces a held step and the queue.
//
// Resume misuse is harmless: a resume call with nothing held for that plug-in, or a
// second one for one hold, is logged and ignored; a resume call made inside the
// plug-in's own hook call runs from the loop once the hook has returned true.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>
#include "base/event/watchable.h"
#include "base/event/watchers.h"
#include "plugin/connection.h"
#include "plugin/handles.h"
#include "plugin/list.h"
#include "plugin/response.h"

namespace Email {
class Message;
}
namespace Tavolen::JSON {
class Value;
}
namespace Tavolen::Mail {
class Message;
}
namespace Tavolen::Mime {
class Capabilities;
}

namespace Smtp {

class Plugins : public Tavolen::Event::Watchable, private PV_Connection::Owner, private Tavolen::Event::TimerHandler {
public:
    using Completion = std::function<void()>;
    using HookCall = std::function<bool(Plugin::Object const&, PV_Context*, PV_Connection*)>;

    // list and contexts (one per plug-in, the worker's) may be null: no plug-ins
    Plugins(Plugin::List const* list, PV_Context* contexts, Connection* connection);
    Plugins(Plugins const&) = delete;
    Plugins& operator=(Plugins const&) = delete;
    // drops a pending completion without running it
    ~Plugins() override;

    bool loaded() const { return list_ != nullptr && !list_->empty(); }
    // the steps that are held or waiting
    int busy() const { return busy_; }
    // what plug-ins wrote during the current step (incoming connections fill it);
    // cleared when a step starts running, so a waiting step does not clear the reply of
    // the held one
    Response& reply() { return reply_; }
    Response const& reply() const { return reply_; }
    void clearReply() { reply_.clear(); }

    bool onIncomingConnection(Completion done);
    bool onIncomingSecured(Completion done);
    // with one exporting plug-in the caller keeps both buffers valid until the
    // completion ran; with more they are copied
    bool onIncomingAuthentication(char const* user, std::size_t userSize, char const* password,
                                  std::size_t passwordSize, Completion done);
    bool onIncomingMailFrom(PV_Address* envelope, Completion done);
    bool onIncomingRecipient(PV_Address* recipient, Completion done);
    bool onIncomingData(char const* data, std::size_t size, Completion done);
    // the document (published afterwards) and the session's recipient must live until
    // the completion ran
    bool onIncomingMessage(Tavolen::JSON::Value& document, PV_Address* recipient, Completion done);
    // replaces a held step (whose completion then never runs) and the waiting ones
    bool onIncomingClose(Completion done);
    bool onOutData(PV_Message* message, Completion done);
    bool onOutSent(Tavolen::Mime::Capabilities const& capabilities, std::shared_ptr<Email::Message> const& message,
                   Tavolen::Mail::Message const* sent, Completion done);

private:
    struct Step {
        std::shared_ptr<HookCall> hook;
        Completion done;
    };

    bool start(HookCall&& hook, Completion&& done, bool replace = false);
    // calls the hook from the position on; true when a plug-in holds the step
    bool run(std::size_t from);
    void report();
    void drain();
    Completion wrap(Completion&& done);
    void resume(PV_Connection* handle, int kind, char const* function);
    void perform(PV_Connection* handle, int kind);

    void onFinished(PV_Connection* handle) override { resume(handle, 1, "PV_complete"); }
    void onProceed(PV_Connection* handle) override { resume(handle, 2, "PV_continue"); }
    void onRetry(PV_Connection* handle) override { resume(handle, 3, "PV_retry"); }
    // deferred resume calls
    void onExpired() override;

    Plugin::List const* list_;
    PV_Context* contexts_;
    Connection* connection_;
    std::vector<std::unique_ptr<PV_Connection>> handles_;
    std::shared_ptr<HookCall> hook_;
    Completion completion_;
    std::deque<Step> queue_;
    int busy_ = 0;
    Response reply_;
    // the position whose hook is being called, or none
    std::size_t calling_;
    bool draining_ = false;
    Tavolen::Event::TimerWatcher timer_;
};

} // namespace Smtp
