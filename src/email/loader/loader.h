#pragma once
// Loads the complete mail message of an outbox message on an SMTP worker thread: from
// the MIME text in its document, or from the body store under its "key", then
// personalised. Reports to its client exactly once, never inside the constructor, and
// deletes itself after reporting.
#include <functional>
#include <list>
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "result/types.h"
#include "storage/client.h"

namespace Tavolen::Mail {
class Message;
}
namespace Tavolen::Responsive {
class MIME;
}
namespace Swayform {
class Thread;
}
namespace Threads {
class Context;
}

namespace Email {

class Message;
class Personalized;

class Loader : public Storage::FetchHandler, public Tavolen::Event::TimerHandler {
public:
    class Client {
    public:
        virtual ~Client() = default;
        // the message now holds its loaded, personalised mail message
        virtual void onSuccess(Loader const* loader) = 0;
        // the load failed; the text may be null
        virtual void onFailure(Loader const* loader, Result::State state, Result::Internal code, char const* text) = 0;
        // the body store asks to try again after the delay (seconds)
        virtual void onReschedule(Loader const* loader, long delay) = 0;
    };

    // on the worker thread; made with new, owns itself
    Loader(Threads::Context* context, std::shared_ptr<Message> const& message, Client* client);
    Loader(Loader const&) = delete;
    Loader& operator=(Loader const&) = delete;

    // Main thread, before the workers load: the shared thread through which responsive
    // documents fetch what they refer to. Each worker thread makes its own resources
    // on it at its first rendering and drops them when the thread ends, so the shared
    // thread must outlive the worker threads. Without one, responsive documents render
    // without downloads (each fetch fails).
    static void responsive(Swayform::Thread* thread);

    // a client that goes away: the loader reports nothing any more
    void detach() { client_ = nullptr; }

    Threads::Context* context() const { return context_; }
    std::shared_ptr<Message> const& message() const { return message_; }

private:
    virtual ~Loader();

    void onExpired() override;
    void onFetched(std::string&& data) override;
    void onReschedule(std::int64_t delay) override;
    void onError(std::string const& message) override;

    // MIME text (moved in) becomes the personalised mail message
    void build(std::string&& text);
    // the mail message the call parses (throws for text that is no message), personalised
    void build(std::function<std::unique_ptr<Personalized>()> const& parse);
    // a responsive document becomes its message on this worker (flags 0)
    void render(Tavolen::JSON::Value const& document);
    void rendered();
    void report(std::unique_ptr<Tavolen::Mail::Message> mail);
    void report(Result::State state, Result::Internal code, char const* text);

    std::shared_ptr<Message> message_;
    Threads::Context* context_;
    Client* client_;
    Tavolen::Event::TimerWatcher timer_;
    std::unique_ptr<Tavolen::Responsive::MIME> mime_;
    std::list<std::string> errors_;
    bool rendering_ = false;
    bool done_ = false;
};

} // namespace Email
