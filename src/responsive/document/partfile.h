#pragma once
// What attachments and embedded items share: the kind of a JSON entry, the bytes of a raw
// file (decoded once, shared by every copy), its content type, the fetch of an online
// file, and the ordered list a document keeps of either.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/elements/generator.h"
#include "responsive/elements/resources.h"
#include "responsive/elements/variables.h"
#include "responsive/elements/version.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class PartFile {
public:
    enum class Kind { none, raw, online };

    // A string "data" makes a raw file (also beside a "url"); otherwise a string "url" an
    // online one; anything else (no object, another "url", neither member) none.
    static Kind kind(JSON::Value const& entry);
    // "data" decoded as Base64 on one line; of malformed text whatever decodes
    static std::shared_ptr<std::string const> decode(JSON::Value const& entry);
    // "type" when it is a string; otherwise none, and the message works the type out
    // from the bytes
    static std::optional<std::string> type(JSON::Value const& entry);
    // a copy of the bytes in a buffer that lives as long as the message
    static char const* keep(MessageParts& mime, char const* data, std::size_t size);

    // Asks the resources for the address. A resource goes to store; none throws failure
    // from the callback, unless the flags are lenient, which leaves the file out.
    using Store = std::function<void(std::shared_ptr<Resource const> const&)>;
    static void fetch(Resources* resources, std::string const& address, unsigned flags, Store store,
                      std::string failure);

    // a Raw for a raw entry, an Online for an online one, else none
    template <class Raw, class Online, class Pointer>
    static Pointer make(Version const& version, JSON::Value const& json) {
        switch (kind(json)) {
        case Kind::raw: return std::make_shared<Raw>(version, json);
        case Kind::online: return std::make_shared<Online>(version, json);
        case Kind::none: break;
        }
        return nullptr;
    }
};

// The base of a raw file of class Base (whose ReadOnly reads the shared members): the
// bytes, decoded once and shared by every copy, and the "type" text.
template <class Base>
class RawPart : public Base {
public:
    class ReadOnly {
    public:
        explicit ReadOnly(JSON::Value const& json) : type(PartFile::type(json)) {}
        virtual ~ReadOnly() = default;
        // none when "type" is missing or no string: detected from the bytes
        std::optional<std::string> type;
    };

    // "data" decoded once, here
    RawPart(Version const& version, JSON::Value const& json)
        : Base(std::make_shared<typename Base::ReadOnly const>(version, json)),
          bytes_(PartFile::decode(json)),
          raw_(std::make_shared<ReadOnly const>(json)) {}
    // a copy carrying data that shares everything read
    RawPart(RawPart const& source, Quillet::Data const* data)
        : Base(source.shared(), data), bytes_(source.bytes_), raw_(source.raw_) {}

    std::string const& bytes() const { return *bytes_; }
    std::optional<std::string> const& type() const { return raw_->type; }
    // the type for the message: null when there is none
    char const* typeText() const { return raw_->type ? raw_->type->c_str() : nullptr; }

private:
    std::shared_ptr<std::string const> bytes_;
    std::shared_ptr<ReadOnly const> raw_;
};

// The base of an online file of class Base: the address template.
template <class Base>
class OnlinePart : public Base {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json) : url(version, json.get("url")) {}
        virtual ~ReadOnly() = default;
        Template url;
    };

    // The generator of an online file: holds the resource once it has come.
    class Fetched : public Generator {
    public:
        void resource(std::shared_ptr<Resource const> resource) { resource_ = std::move(resource); }

    protected:
        std::shared_ptr<Resource const> resource_;
    };

    OnlinePart(Version const& version, JSON::Value const& json)
        : Base(std::make_shared<typename Base::ReadOnly const>(version, json)),
          online_(std::make_shared<ReadOnly const>(version, json)) {}
    OnlinePart(OnlinePart const& source, Quillet::Data const* data) : Base(source.shared(), data), online_(source.online_) {}

    // the name, then the address, both also after a failure in lenient mode
    bool compile(bool lenient) const override {
        bool name = Base::compile(lenient);
        bool url = online_->url.compile(lenient);
        return name && url;
    }
    // the address, personalised leniently (a template error leaves the raw text)
    std::string url() const { return online_->url.process(this->data(), true); }

protected:
    // the personalised address; when it is empty, empty is thrown
    std::string address(char const* empty) const {
        std::string text = url();
        if (text.empty()) throw std::runtime_error(empty);
        return text;
    }
    // asks for the address; the resource goes into the generator, a failure is failure
    // and the address (thrown from the callback unless lenient)
    static std::shared_ptr<Generator const> fetch(Resources* resources, std::string const& address, unsigned flags,
                                                  std::shared_ptr<Fetched> const& generator, char const* failure) {
        PartFile::fetch(
            resources, address, flags,
            [generator](std::shared_ptr<Resource const> const& resource) { generator->resource(resource); },
            failure + address);
        return generator;
    }

private:
    std::shared_ptr<ReadOnly const> online_;
};

// The attachments or the embedded items of a document, in JSON order. T gives create,
// personalize, compile and prepare.
template <class T>
class PartFiles {
public:
    using Pointer = std::shared_ptr<T const>;

    PartFiles() = default;
    // every entry of an array that makes a file; others are skipped without an error
    PartFiles(Version const& version, JSON::Value const& array) {
        if (array.type() != fjson_type_array) return;
        std::size_t size = array.size();
        list_.reserve(size);
        for (std::size_t i = 0; i < size; ++i)
            if (Pointer file = T::create(version, array.get(static_cast<int>(i)))) list_.push_back(std::move(file));
    }
    // every file personalised with the data
    PartFiles(PartFiles const& other, Quillet::Data const* data) {
        list_.reserve(other.list_.size());
        for (auto const& file : other.list_)
            if (Pointer copy = file->personalize(data)) list_.push_back(std::move(copy));
    }
    virtual ~PartFiles() = default;

    // every file, also after a failure in lenient mode; true when all compiled
    bool compile(bool lenient) const {
        bool all = true;
        for (auto const& file : list_) all = file->compile(lenient) && all;
        return all;
    }

    // The generators of every file, appended in order; the message of a file that
    // throws goes to failed and the file is left out.
    void prepare(Resources* resources, unsigned flags, std::vector<std::shared_ptr<Generator const>>& generators,
                 std::function<void(std::runtime_error const&)> const& failed) const {
        for (auto const& file : list_) {
            try {
                if (auto generator = file->prepare(resources, flags)) generators.push_back(std::move(generator));
            } catch (std::runtime_error const& error) {
                failed(error);
            }
        }
    }

    std::vector<Pointer> const& list() const { return list_; }
    std::size_t size() const { return list_.size(); }

private:
    std::vector<Pointer> list_;
};

} // namespace Tavolen::Responsive
