#pragma once
// Whole mail messages around one MIME object: the base (subject, sender, address
// headers) and the editable message with its content model (text, HTML, attachments,
// embedded parts and the multipart containers that hold them).
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "dynamic/magic.h"
#include "mail/keys.h"
#include "mime/address.h"
#include "mime/fields.h"
#include "mime/object.h"
#include "mime/values.h"

namespace Tavolen::Html::Dom {
class Document;
class Node;
}

namespace Tavolen::Mime {
class ArcSealOrder;
class DkimSignature;
class DkimSignatures;
class Line;
}

namespace Tavolen::Mail {

class Base {
public:
    // A new message: an empty MIME object owned by the base with the header lines
    // Message-ID, Mime-Version "1.0" and Date, in this order.
    Base();
    // Wraps a parsed message; the object stays the caller's and must outlive the base.
    // A message without a Message-ID gets one: wrapping changes such a message.
    explicit Base(Mime::Object* object);
    Base(Base const&) = delete;
    Base& operator=(Base const&) = delete;
    virtual ~Base();

    virtual Mime::Object* object() const { return mime_; }

    Mime::Object* mime() const { return mime_; }
    // the Subject decoded to UTF-8, empty when none
    std::string const& subject() const { return subject_; }
    // the From mailbox, null when absent or unparsable
    Mime::Mailbox const* sender() const { return sender_ ? &*sender_ : nullptr; }
    // the addresses of every field of that name, in header order; fields that do not
    // parse are left out. The entries point into this message's header.
    Mime::Targets targets(char const* name) const;

    // a new "<key>" identifier with "@" at index 19
    static std::string messageId();

protected:
    Mime::Object* mime_;
    std::optional<Mime::Mailbox> sender_;
    std::string subject_;
    bool owned_;
};

// A part judged as an attachment; the constructor throws std::runtime_error when it
// is none. Copies nothing of the body; the part must outlive the view.
class Attachment {
public:
    explicit Attachment(Mime::Object const* part);
    virtual ~Attachment() = default;
    Mime::Object const* part() const { return part_; }
    Mime::ContentType const& type() const { return type_; }
    Mime::ContentDisposition const& disposition() const { return disposition_; }
    // the filename parameter when set, else the name parameter
    std::string const& name() const;

private:
    Mime::Object const* part_;
    Mime::ContentType type_;
    Mime::ContentDisposition disposition_;
};

// A part judged as an embedded (inline, Content-ID) part; throws like Attachment.
class Embedded {
public:
    explicit Embedded(Mime::Object const* part);
    virtual ~Embedded() = default;
    Mime::Object const* part() const { return part_; }
    Mime::ContentID const& id() const { return id_; }
    Mime::ContentType const& type() const { return type_; }
    Mime::ContentDisposition const& disposition() const { return disposition_; }
    std::string const& name() const;
    // "cid:" and the identifier without brackets
    std::string const& url() const { return id_.url(); }

private:
    Mime::Object const* part_;
    Mime::ContentID id_;
    Mime::ContentType type_;
    Mime::ContentDisposition disposition_;
};

// the wanted answer when the view can be built over the part, else its negation
bool checkAttachment(Mime::Object const& part, bool wanted);
bool checkEmbedded(Mime::Object const& part, bool wanted);

// "multipart/<subtype>" with a new random boundary
class MultipartType {
public:
    explicit MultipartType(char const* subtype);
    MultipartType(MultipartType const&) = delete;
    MultipartType& operator=(MultipartType const&) = delete;
    virtual ~MultipartType() = default;
    std::string const& text() const { return text_; }
    Mime::ContentType const& type() const { return type_; }

private:
    std::string text_;
    Mime::ContentType type_;
};

// Names of embedded parts and their "cid:" URLs, used while HTML is re-pointed.
class EmbeddedMap {
public:
    virtual ~EmbeddedMap() = default;
    // a later part of the same name replaces an earlier one
    void set(std::string const& name, std::string const& url) { urls_[name] = url; }
    // the URL for a name, null when none
    std::string const* find(std::string const& name) const {
        auto found = urls_.find(name);
        return found == urls_.end() ? nullptr : &found->second;
    }

private:
    std::map<std::string, std::string> urls_;
};

// A container made empty and filled by moving parts into it.
class NestedPart : public Mime::Object {
public:
    NestedPart() = default;
    // a multipart/<subtype> that takes, in order, every part of the parent for which the
    // predicate holds; the caller puts it into the parent
    NestedPart(Mime::Object* parent, char const* subtype, std::function<bool(Mime::Object const&)> const& predicate);
    // moves Content-ID, -Type, -Disposition and -Transfer-Encoding of the source here
    void moveHeaders(Mime::Object* source);
};

// Calls the callback for every link element ("a", any case) of a walk and does not
// descend into it, so a link inside a link is reported once.
class LinkProcessor {
public:
    explicit LinkProcessor(std::function<void(Html::Dom::Node&)> callback) : callback_(std::move(callback)) {}
    virtual ~LinkProcessor() = default;
    bool operator()(Html::Dom::Node& node);
    bool operator()(Html::Dom::Node& node) const;

private:
    std::function<void(Html::Dom::Node&)> callback_;
};

// The same for image elements ("img", any case).
class ImageProcessor {
public:
    explicit ImageProcessor(std::function<void(Html::Dom::Node&)> callback) : callback_(std::move(callback)) {}
    virtual ~ImageProcessor() = default;
    bool operator()(Html::Dom::Node& node);
    bool operator()(Html::Dom::Node& node) const;

private:
    std::function<void(Html::Dom::Node&)> callback_;
};

// Walks the links inside each conditional comment of a walk: the comment's inner HTML is
// parsed, its links handed to the link processor, and the HTML written back between the
// comment's head (through its last "]>") and tail (from its first "<![endif"). Other
// comments stay as they are; a failure inside one comment ends the work on that comment.
class CommentProcessor {
public:
    explicit CommentProcessor(LinkProcessor const& links) : links_(links) {}
    virtual ~CommentProcessor() = default;
    bool operator()(Html::Dom::Node& node) const;

private:
    LinkProcessor const& links_;
};

class Message : public Base {
public:
    // A new message (nothing to analyse). The type detector uses the given binding of
    // the detection library, the process-wide one when null.
    explicit Message(Magic::LibMagic const* magic = nullptr);
    // Wraps and analyses a parsed message (see Base: a missing Message-ID is added).
    explicit Message(Mime::Object* object, Magic::LibMagic const* magic = nullptr);
    ~Message() override;

    // The plain text and the HTML, decoded from their transfer encoding (no charset
    // conversion), or null when there is no such part. Valid until that body changes.
    char const* text() const;
    char const* html() const;

    // Set the plain text or the HTML. With copy false the body refers to the caller's
    // bytes, which must stay alive and unchanged until the message is destroyed or the
    // same body is set again. The rvalue forms take the string's bytes (the caller's
    // string receives the former text). Setting HTML points src attributes that name an
    // embedded part at that part; an embedded part whose view cannot be built makes the
    // setter throw after the HTML is set.
    Message& text(char const* data, std::size_t size, bool copy);
    Message& text(std::string&& text);
    Message& html(char const* data, std::size_t size, bool copy);
    Message& html(std::string&& html);

    // Adds an attachment (base64, name and filename parameters). The data is not
    // copied: it must stay alive and unchanged while the message, or an object made
    // from it, is used. A null type is detected, else "application/octet-stream".
    Message& attach(char const* name, char const* data, std::size_t size, char const* type = nullptr);
    void detach(std::function<bool(Attachment const&)> const& predicate);
    void detach(char const* name);
    void detach();

    // Adds an embedded part (same lifetime rule for the data as attach) and points src
    // attributes equal to the name at it; true when an element changed.
    bool embed(Mime::ContentID const& id, char const* name, char const* data, std::size_t size,
               char const* type = nullptr);
    void eject(std::function<bool(Embedded const&)> const& predicate);
    void eject(Mime::ContentID const& id);
    void eject();

    // the HTML part parsed into a tree (kept); true when a tree exists afterwards
    bool createDom();
    bool createDom(char const* charset);
    Html::Dom::Document* dom() const { return dom_.get(); }

    // the content model
    Mime::Object* mixedPart() const { return mixed_; }
    Mime::Object* relatedPart() const { return related_; }
    Mime::Object* alternativePart() const { return alternative_; }
    Mime::Object* htmlPart() const { return html_; }
    Mime::Object* textPart() const { return text_; }
    std::vector<Mime::Object*> const& attachments() const { return attachments_; }
    std::vector<Mime::Object*> const& embedded() const { return embedded_; }
    bool htmlCurrent() const { return current_; }
    // 0 unchanged, 1 changed since signed, 2 must be signed
    int signing() const { return signing_; }

    // Work on the HTML as a tree (parsed on first use). Each answers false, doing
    // nothing, when there is no HTML part or it does not parse. The tree is written back
    // into the HTML part when the HTML is read next or the object is made; the callbacks
    // may change the nodes they get but must not remove them. Exceptions of the callbacks
    // propagate (except inside a conditional comment, see CommentProcessor).
    // every node; the callback answers whether to descend into it
    bool nodes(std::function<bool(Html::Dom::Node&)> const& callback);
    // every link, also those inside conditional comments
    bool hyperlinks(std::function<void(Html::Dom::Node&)> const& callback);
    // every image outside conditional comments
    bool images(std::function<void(Html::Dom::Node&)> const& callback);
    // the CSS of the style elements (kept in the document) written into the style
    // attributes of the elements they match; a content change (signing state 1)
    bool inlinize();

    // The final object: pending HTML changes written back, then by the signing state
    // the system's own DKIM signatures and ARC sets removed (1), the object signed with
    // every DKIM key and sealed with every ARC key that has not done so yet (1 and 2),
    // and the state 0. A tree written back into the HTML of a message that has keys is a
    // content change. A signing or sealing that fails is not reported; exceptions from
    // the tree, from reading the signatures or from a signature's domain propagate and
    // leave the state 2, so that a later call tries again.
    Mime::Object* object() const override;
    // Prepares the object for a hop of those capabilities: true when it can be encoded
    // for them afterwards. Re-encoding is a content change (state 1); the system's own
    // DKIM signatures are removed first (they are renewed by object()), a foreign one
    // makes the answer false with the parts unchanged.
    bool fix(Mime::Capabilities const& capabilities);

    // whether one of the signatures was made with the key's domain and selector (both
    // ignoring case; the domain compared in its ASCII form)
    bool containssignature(Mime::DkimSignatures const& signatures, ExtDkimKey const& key) const;
    // whether one of the chain's complete ARC message signatures names the key's domain
    // (ignoring case) and selector (exactly)
    bool containssignature(Mime::ArcSealOrder const& order, ArcKey const& key) const;
    // whether the signature was made with one of the message's DKIM keys
    bool containskey(Mime::DkimSignature const& signature) const;
    // whether the line is a DKIM-Signature made with one of the message's keys; never throws
    bool containskey(Mime::Line const& line) const;

    // Adds a DKIM key before the first key of lower or equal priority (so the list runs
    // from the highest priority down, the key added last first among equals); a message
    // in state 0 is then to be signed (2).
    void addDkimKey(ExtDkimKey&& key);
    // Appends an ARC key; the signing state stays.
    void addArcKey(ArcKey&& key);
    std::list<ExtDkimKey> const& dkimKeys() const { return dkimKeys_; }
    std::vector<ArcKey> const& arcKeys() const { return arcKeys_; }

protected:
    Mime::Object* locateText();
    Mime::Object* locateHtml();
    Mime::Object* locateMultipartMixed();
    Mime::Object* locateMultipartRelated();
    Mime::Object* locateMultipartAlternative();
    Mime::Object* createText(Mime::Object* parent);
    Mime::Object* createHtml(Mime::Object* parent);
    Mime::Object* makeMultipart(char const* subtype);
    bool removeMultipart(Mime::Object* container);
    Message& reembed(char const* data, std::size_t size);

private:
    // removes the parts of the container (mixed_ or related_) that read as a View and
    // that the predicate picks, from it and from the list that names them; the container
    // itself goes (null) once the list is empty and it could be taken out
    template <typename View>
    void removeParts(Mime::Object*& container, std::vector<Mime::Object*>& list,
                     std::function<bool(View const&)> const& predicate);
    // serialises a changed tree into the HTML part; true when it did
    bool writeBack() const;
    void process();
    void processMultipartMixed(Mime::Object* part);
    void processMultipartAlternative(Mime::Object* part);
    void processMultipartRelated(Mime::Object* part);
    void processContent(Mime::Object* part);
    void repoint(Mime::Object* from, Mime::Object* to);
    std::string typeOf(char const* data, std::size_t size, char const* type);

    Mime::Object* mixed_ = nullptr;
    Mime::Object* related_ = nullptr;
    Mime::Object* alternative_ = nullptr;
    Mime::Object* html_ = nullptr;
    Mime::Object* text_ = nullptr;
    std::vector<Mime::Object*> attachments_;
    std::vector<Mime::Object*> embedded_;
    mutable std::string htmlText_;
    mutable std::string plainText_;
    std::unique_ptr<Html::Dom::Document> dom_;
    mutable bool current_ = true;
    std::list<ExtDkimKey> dkimKeys_;
    std::vector<ArcKey> arcKeys_;
    // set when the tree was written into the HTML part since the object was last made
    mutable bool rewritten_ = false;
    mutable int signing_ = 0;
    Magic::Cookie magic_;
};

} // namespace Tavolen::Mail
