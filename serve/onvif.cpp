/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include <sys/random.h>

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "same_text.h"

namespace zkserve::onvif {
namespace {

// Namespaces are compared as whole strings with what libxml2 read, and written out again in
// answers, so a changed character here breaks both directions.
constexpr const char *kSoap = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char *kDevice = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char *kMedia = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char *kSchema = "http://www.onvif.org/ver10/schema";
constexpr const char *kError = "http://www.onvif.org/ver10/error";
constexpr const char *kNetwork = "http://www.onvif.org/ver10/network/wsdl";
constexpr const char *kWsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char *kWsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// Two generations of WS-Addressing. Envelope::Parse takes a MessageID from either, this one first;
// the discovery messages read and write this one only.
constexpr const char *kWsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char *kWsa10 = "http://www.w3.org/2005/08/addressing";
constexpr const char *kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr const char *kDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char *kTextType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
constexpr const char *kRfc3986 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";

// libxml2's xmlChar is an unsigned char holding UTF-8. X and C only change the pointer's type:
// nothing is copied, so the result lives as long as its argument.
const xmlChar *X(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}
const char *C(const xmlChar *s)
{
    return reinterpret_cast<const char *>(s);
}

// An element matches by namespace address and local name, whatever prefix the client chose. A null
// node or an element without a namespace is no match, so callers may pass the result of a failed
// lookup.
bool Is(const xmlNode *n, const char *ns, const char *name)
{
    return n != nullptr && n->type == XML_ELEMENT_NODE && n->ns != nullptr && std::strcmp(C(n->ns->href), ns) == 0 &&
        std::strcmp(C(n->name), name) == 0;
}

const xmlNode *FirstElement(const xmlNode *n)
{
    for (; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            return n;
    return nullptr;
}

// Looks at direct children only. A null parent gives null, which lets lookups be chained, as in
// Child(Child(header, ...), ...), with one test at the end.
const xmlNode *Child(const xmlNode *parent, const char *ns, const char *name)
{
    if (parent == nullptr)
        return nullptr;
    for (const xmlNode *n = parent->children; n != nullptr; n = n->next)
        if (Is(n, ns, name))
            return n;
    return nullptr;
}

// The text of the node and all below it, without white space at either end. A missing node and an
// empty one both give "", so callers can't tell them apart here.
std::string TextOf(const xmlNode *n)
{
    if (n == nullptr)
        return "";
    xmlChar *t = xmlNodeGetContent(n);
    std::string out = t ? C(t) : "";
    // xmlNodeGetContent hands over a copy that the caller must free; out already has its own.
    xmlFree(t);
    const auto b = out.find_first_not_of(" \t\r\n");
    const auto e = out.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

// Searches n, its later siblings and everything below them, depth first in document order, and
// returns the first hit. Namespaces are ignored. It recurses once for each level of nesting, so
// the depth limit of CheckBounds also limits the stack used here.
const xmlNode *FindByName(const xmlNode *n, const char *name)
{
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (std::strcmp(C(n->name), name) == 0)
            return n;
        if (const xmlNode *found = FindByName(n->children, name))
            return found;
    }
    return nullptr;
}

/* An XML document being written: a SOAP 1.2 envelope with the namespaces
 * given, a header when asked for, and a body. */
class Out {
public:
    // The namespaces are declared on the root, so each element below can refer to them, and so can
    // prefixes that appear only inside text. The header is created before the body because SOAP
    // wants them in that order.
    explicit Out(const std::vector<std::pair<const char *, const char *>> &namespaces, bool header = false)
    {
        doc_ = xmlNewDoc(X("1.0"));
        root_ = xmlNewNode(nullptr, X("Envelope"));
        xmlDocSetRootElement(doc_, root_);
        s = xmlNewNs(root_, X(kSoap), X("s"));
        xmlSetNs(root_, s);
        for (const auto &[prefix, uri] : namespaces)
            ns_[prefix] = xmlNewNs(root_, X(uri), X(prefix));
        if (header)
            head = xmlNewChild(root_, s, X("Header"), nullptr);
        body = xmlNewChild(root_, s, X("Body"), nullptr);
    }
    // Frees the whole tree with its namespaces; node pointers obtained from Add end with the
    // object. Copying is forbidden because two owners would free the same document.
    ~Out() { xmlFreeDoc(doc_); }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    // Throws std::out_of_range for a prefix that was not given to the constructor.
    xmlNsPtr Ns(const char *prefix) { return ns_.at(prefix); }
    /* An element prefix:name under parent, with text when given (escaped). */
    xmlNodePtr Add(xmlNodePtr parent, const char *prefix, const char *name, const std::string &text = {})
    {
        // xmlNewTextChild escapes markup characters in the text, which xmlNewChild would not do
        // with "&". A null prefix means the SOAP namespace, and empty text gives an element
        // without content.
        return xmlNewTextChild(parent, prefix ? Ns(prefix) : s, X(name), text.empty() ? nullptr : X(text.c_str()));
    }
    static void Attr(xmlNodePtr node, const char *name, const std::string &value)
    {
        xmlNewProp(node, X(name), X(value.c_str()));
    }
    std::string Text()
    {
        xmlChar *mem = nullptr;
        int size = 0;
        // The dump is allocated by libxml2 and has to go back through xmlFree after it is copied.
        xmlDocDumpMemoryEnc(doc_, &mem, &size, "UTF-8");
        std::string out(C(mem), size_t(size));
        xmlFree(mem);
        return out;
    }

    xmlNsPtr s = nullptr;
    // head stays null unless the constructor was asked for a header, so Headers below needs an Out
    // built with true.
    xmlNodePtr head = nullptr, body = nullptr;

private:
    xmlDocPtr doc_ = nullptr;
    xmlNodePtr root_ = nullptr;
    std::map<std::string, xmlNsPtr> ns_;
};

// No element is written with "ter": it is declared because the fault subcodes carry it inside
// their text, as in "ter:NoProfile", and a reader must be able to resolve it there.
const std::vector<std::pair<const char *, const char *>> kServiceNs = {
    {"tds", kDevice}, {"trt", kMedia}, {"tt", kSchema}, {"ter", kError}};

std::string Bool(bool b)
{
    return b ? "true" : "false";
}
std::string Num(long long n)
{
    return std::to_string(n);
}

/* The profile token of a stream and of its encoder; the source's token. */
std::string ProfileToken(const Stream &s)
{
    return "cam" + Num(s.camera) + (s.sub ? "_sub" : "_main");
}
// Camera 0's main stream has the profile "cam0_main" and the encoder "cam0_main_encoder"; its
// source is "cam0" and the source's configuration "cam0_source". Clients send these back, so
// writing and looking up must use the same helpers.
std::string EncoderToken(const Stream &s)
{
    return ProfileToken(s) + "_encoder";
}
std::string SourceToken(int camera)
{
    return "cam" + Num(camera);
}
std::string SourceConfigToken(int camera)
{
    return "cam" + Num(camera) + "_source";
}

} // namespace

/* ---- Bounds and parsing ---- */

std::string CheckBounds(std::string_view xml, size_t max_bytes, int max_depth)
{
    if (xml.size() > max_bytes)
        return "the envelope is " + Num(static_cast<long long>(xml.size())) + " bytes, more than " +
            Num(static_cast<long long>(max_bytes));
    // Moves i past the next end marker, or returns false and leaves i alone when there is none.
    auto skip = [&](size_t &i, std::string_view end) {
        const size_t at = xml.find(end, i);
        if (at == std::string_view::npos)
            return false;
        i = at + end.size();
        return true;
    };
    int depth = 0;
    size_t i = 0;
    // A light scan ahead of libxml2, which sees the text only when size and depth are within
    // bounds. It does not match the names of tags; that is left to the real parser.
    while (i < xml.size()) {
        if (xml[i] != '<') {
            i++;
            continue;
        }
        const std::string_view rest = xml.substr(i);
        bool ok = true;
        // The order of these tests matters: comments and CDATA also begin with "<!", so they must
        // be recognised before the branch that refuses any other "<!". Their content is skipped
        // whole, so a "<" inside counts as no element.
        if (rest.substr(0, 2) == "<?") {
            ok = skip(i, "?>");
        } else if (rest.substr(0, 4) == "<!--") {
            ok = skip(i, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            ok = skip(i, "]]>");
        } else if (rest.substr(0, 2) == "<!") {
            return "a document type declaration is not taken";
        } else if (rest.substr(0, 2) == "</") {
            depth--;
            ok = skip(i, ">");
        } else {
            // Finds the end of a start tag. A ">" inside a quoted attribute value does not end it:
            // in <a b="x>y"> the tag ends at the second one. A quote is closed only by the same
            // kind that opened it.
            size_t j = i + 1;
            char quote = 0;
            for (; j < xml.size(); j++) {
                const char c = xml[j];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= xml.size())
                return "an element is not closed";
            // An element closed in its own tag adds no depth. With a limit of 2,
            // <a><b><c/></b></a> passes, since depth reaches 2 at b and c is not counted, while
            // <a><b><c> is refused at c.
            if (xml[j - 1] != '/' && ++depth > max_depth)
                return "elements are nested more than " + Num(max_depth) + " deep";
            i = j + 1;
        }
        if (!ok)
            return "the envelope ends inside markup";
    }
    return "";
}

// Keeps libxml2's types in this file. action points into the tree of doc and is not owned, so it
// is valid as long as doc is.
struct Envelope::Doc {
    xmlDocPtr doc = nullptr;
    const xmlNode *action = nullptr;
    ~Doc() { xmlFreeDoc(doc); }
};

Envelope::Envelope() : doc_(std::make_unique<Doc>()) {}
// Defaulted here and not where the class is declared, because the unique_ptr needs the complete
// Doc to destroy it.
Envelope::~Envelope() = default;

// Returns "" on success and otherwise the reason, which Handle sends back in its fault. The steps
// narrow down: bounds, well-formed XML, SOAP 1.2, a body with an element. The tree is stored
// without freeing an earlier one, so each Envelope is to be parsed once.
std::string Envelope::Parse(std::string_view xml)
{
    std::string why = CheckBounds(xml);
    if (!why.empty())
        return why;
    // No network, no entity substitution (and no DTD got past the bounds),
    // libxml2's own limits on names and text.
    doc_->doc = xmlReadMemory(xml.data(), int(xml.size()), "envelope.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    if (doc_->doc == nullptr) {
        const xmlError *e = xmlGetLastError();
        std::string what = e && e->message ? e->message : "not XML";
        // libxml2's messages end in a line break, which would otherwise land in the fault's text.
        while (!what.empty() && (what.back() == '\n' || what.back() == ' '))
            what.pop_back();
        return "not well-formed XML: " + what;
    }
    const xmlNode *root = xmlDocGetRootElement(doc_->doc);
    if (!Is(root, kSoap, "Envelope"))
        return "not a SOAP 1.2 envelope";
    const xmlNode *header = Child(root, kSoap, "Header");
    const xmlNode *body = Child(root, kSoap, "Body");
    if (body == nullptr)
        return "the envelope has no body";
    // The first element in the body is the request itself: its name is the action, its namespace
    // the service, and its children the arguments that Text searches.
    doc_->action = FirstElement(body->children);
    if (doc_->action == nullptr)
        return "the body is empty";
    ns = doc_->action->ns ? C(doc_->action->ns->href) : "";
    action = C(doc_->action->name);
    // The header is optional. Without it, or without a UsernameToken in its Security element,
    // token is left as constructed, and Handle decides whether a login was needed.
    if (header != nullptr) {
        const xmlNode *id = Child(header, kWsa, "MessageID");
        message_id = TextOf(id ? id : Child(header, kWsa10, "MessageID"));
        if (const xmlNode *ut = Child(Child(header, kWsse, "Security"), kWsse, "UsernameToken")) {
            token.present = true;
            token.user = TextOf(Child(ut, kWsse, "Username"));
            const xmlNode *pw = Child(ut, kWsse, "Password");
            token.password = TextOf(pw);
            // A Password without a Type leaves password_type empty, which TokenCheck treats like
            // PasswordText.
            if (pw != nullptr) {
                xmlChar *type = xmlGetProp(pw, X("Type"));
                token.password_type = type ? C(type) : "";
                xmlFree(type);
            }
            token.nonce = TextOf(Child(ut, kWsse, "Nonce"));
            // Created belongs to the utility namespace, unlike its siblings in the token.
            token.created = TextOf(Child(ut, kWsu, "Created"));
        }
    }
    return "";
}

// Starts at the action's children, so the action's own name is never a hit. Arguments are found at
// any depth: "Protocol" is found though it sits inside Transport. A missing argument gives "", and
// so does an Envelope that was not parsed.
std::string Envelope::Text(const char *name) const
{
    return doc_->action ? TextOf(FindByName(doc_->action->children, name)) : "";
}

/* ---- Logins ---- */

std::string PasswordDigest(const std::string &raw_nonce, const std::string &created, const std::string &password)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(raw_nonce.data()), gssize(raw_nonce.size()));
    g_checksum_update(sum, reinterpret_cast<const guchar *>(created.data()), gssize(created.size()));
    g_checksum_update(sum, reinterpret_cast<const guchar *>(password.data()), gssize(password.size()));
    guint8 digest[20];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar *b64 = g_base64_encode(digest, len);
    std::string out = b64;
    g_free(b64);
    return out;
}

// Seconds since 1970, or -1 for text that is empty, longer than 64 bytes or no ISO 8601 time.
// Times before 1970 are negative as well, and Check refuses anything below 0, so they count as
// failures too.
int64_t ParseTime(const std::string &text)
{
    if (text.empty() || text.size() > 64)
        return -1;
    // xs:dateTime without a zone is local time; ONVIF's clients send UTC.
    GTimeZone *utc = g_time_zone_new_utc();
    GDateTime *t = g_date_time_new_from_iso8601(text.c_str(), utc);
    g_time_zone_unref(utc);
    if (t == nullptr)
        return -1;
    const int64_t s = g_date_time_to_unix(t);
    g_date_time_unref(t);
    return s;
}

// Checks a token in a fixed order: known user and readable time, form of the nonce, password, age,
// and last whether the nonce is new. Only a token that passes everything is remembered, so failed
// attempts take no room in the nonce store.
TokenCheck::Result TokenCheck::Check(const Token &token, const Users &users, int64_t now, bool tls)
{
    if (!token.present)
        return Result::Refused;
    auto user = users.find(token.user);
    const int64_t created = ParseTime(token.created);
    if (user == users.end() || created < 0)
        return Result::Refused;
    std::string raw;
    // GLib's decoder skips characters outside the Base64 alphabet, so they are refused before
    // decoding. 128 characters hold at most 96 bytes, which bounds what one remembered nonce can
    // cost.
    if (token.nonce.size() > 128 ||
        token.nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string::npos)
        return Result::Refused;
    if (!token.nonce.empty()) {
        gsize n = 0;
        // The decoded bytes may contain zeros, hence assign with a length. They are also the key
        // in seen_, so two spellings of the same bytes count as one nonce.
        guchar *bytes = g_base64_decode(token.nonce.c_str(), &n);
        raw.assign(reinterpret_cast<char *>(bytes), n);
        g_free(bytes);
    }
    // A missing nonce ends here too, since raw is then empty.
    if (raw.size() < 8)
        return Result::Refused;
    bool right = false;
    // A digest is accepted with or without TLS, because it does not reveal the password. Any other
    // type leaves right false.
    if (token.password_type == kDigestType)
        right = SameText(token.password, PasswordDigest(raw, token.created, user->second));
    else if (tls && (token.password_type.empty() || token.password_type == kTextType))
        right = SameText(token.password, user->second); // the password itself, inside TLS only
    if (!right)
        return Result::Refused;
    // Both ends of the window are still accepted. The age is judged after the password, so only a
    // client that knows the password learns that its clock is off.
    if (created < now - kTokenWindowS || created > now + kTokenWindowS)
        return Result::Expired;
    // Nonces older than the window would be refused by their time anyway.
    while (!by_time_.empty() && by_time_.begin()->first < now - kTokenWindowS) {
        seen_.erase(by_time_.begin()->second);
        by_time_.erase(by_time_.begin());
    }
    // floor_ is the newest creation time ever pushed out for lack of room. At or below it a nonce
    // can no longer be told from a forgotten one, so such a token counts as replayed even if it is
    // new.
    if (created <= floor_ || seen_.count(raw) != 0)
        return Result::Replayed;
    // Makes room by dropping the oldest nonces and raising floor_ to their time. If the oldest was
    // created at 100, floor_ becomes 100, and from then on tokens created at 100 or earlier are
    // turned away, including the dropped one.
    while (seen_.size() >= kMaxNonces) {
        floor_ = std::max(floor_, by_time_.begin()->first);
        seen_.erase(by_time_.begin()->second);
        by_time_.erase(by_time_.begin());
    }
    // Asked again because the loop may have raised floor_ past this very token: with 103 here and
    // 105 just dropped, 103 could not be judged on its next use.
    if (created <= floor_)
        return Result::Replayed;
    seen_.emplace(raw, created);
    by_time_.emplace(created, raw);
    return Result::Ok;
}

/* ---- Faults ---- */

namespace {

// Writes a SOAP 1.2 fault into the body of out and returns the whole document as text. It adds to
// what the body already holds, so it must run before any response element is written.
std::string FaultIn(Out &out, const char *code, const std::vector<const char *> &subcodes, const std::string &reason)
{
    xmlNodePtr fault = out.Add(out.body, nullptr, "Fault");
    xmlNodePtr c = out.Add(fault, nullptr, "Code");
    out.Add(c, nullptr, "Value", std::string("s:") + code);
    // Each subcode is nested in the one before, because c moves down with every turn. For
    // InvalidArgVal and NoProfile the second Subcode sits inside the first, going from general to
    // particular.
    for (const char *sub : subcodes) {
        c = out.Add(c, nullptr, "Subcode");
        out.Add(c, nullptr, "Value", sub);
    }
    xmlNodePtr text = out.Add(out.Add(fault, nullptr, "Reason"), nullptr, "Text", reason);
    // SOAP 1.2 requires xml:lang on the reason's text. The xml prefix is predefined and not
    // declared on the root, so libxml2 is asked for its built-in namespace.
    xmlNsPtr xml = xmlSearchNsByHref(text->doc, text, X("http://www.w3.org/XML/1998/namespace"));
    xmlSetNsProp(text, xml, X("lang"), X("en"));
    return out.Text();
}

} // namespace

std::string Fault(const char *code, const std::vector<const char *> &subcodes, const std::string &reason)
{
    Out out(kServiceNs);
    return FaultIn(out, code, subcodes, reason);
}

/* ---- The services ---- */

std::vector<std::string> Scopes(const Identity &id)
{
    // Percent-encodes all but unreserved characters. "Front Door" becomes "Front%20Door", which
    // keeps it one item when Endpoint joins the scopes with spaces, and a "/" in a name can't add
    // a path segment to what ScopeMatches compares.
    auto escaped = [](const std::string &s) {
        gchar *e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
        std::string out = e;
        g_free(e);
        return out;
    };
    return {"onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/type/video_encoder",
            "onvif://www.onvif.org/name/" + escaped(id.name), "onvif://www.onvif.org/hardware/" + escaped(id.hardware)};
}

namespace {

// One request being answered. The handlers read their arguments from env and write into out; a
// failing one calls Fail instead. Everything but now and answer is a reference, so a Call must not
// outlive the objects that Handle built it from.
struct Call {
    Out &out;
    const Envelope &env;
    const Site &site;
    const Identity &id;
    int64_t now;
    Answer answer;

    // Adds the response element, named after the action, such as GetProfilesResponse. Handlers run
    // only after their action was found in a table, so the name is one of those listed there. Each
    // call adds another element, so a handler calls it once.
    xmlNodePtr Response()
    {
        const bool device = env.ns == kDevice;
        return out.Add(out.body, device ? "tds" : "trt", (env.action + "Response").c_str());
    }
    // Fills answer.body, which tells Handle not to write out the document itself. Call it before
    // Response, or the body would hold a response and a fault together.
    void Fail(int status, const char *code, const std::vector<const char *> &subcodes, const std::string &reason)
    {
        answer.status = status;
        answer.body = FaultIn(out, code, subcodes, reason);
    }
    // Builds each stream's token anew and compares, so no table has to follow changes in the site.
    // The pointer leads into site.streams; null means that the token is unknown or was missing.
    const Stream *ByProfile(const std::string &token) const
    {
        for (const Stream &s : site.streams)
            if (ProfileToken(s) == token)
                return &s;
        return nullptr;
    }
    const Stream *ByEncoder(const std::string &token) const
    {
        for (const Stream &s : site.streams)
            if (EncoderToken(s) == token)
                return &s;
        return nullptr;
    }
    const Stream *MainOf(int camera) const
    {
        for (const Stream &s : site.streams)
            if (s.camera == camera && !s.sub)
                return &s;
        return nullptr;
    }

    void Resolution(xmlNodePtr parent, const char *prefix, int w, int h)
    {
        xmlNodePtr r = out.Add(parent, "tt", prefix);
        out.Add(r, "tt", "Width", Num(w));
        out.Add(r, "tt", "Height", Num(h));
    }
    // Describes the camera's picture and not one stream's: the bounds are the main stream's size,
    // and the sub stream's profile refers to the same token.
    void SourceConfiguration(xmlNodePtr n, const Stream &main)
    {
        Out::Attr(n, "token", SourceConfigToken(main.camera));
        out.Add(n, "tt", "Name", "cam" + Num(main.camera) + " source");
        out.Add(n, "tt", "UseCount", "2");
        out.Add(n, "tt", "SourceToken", SourceToken(main.camera));
        xmlNodePtr b = out.Add(n, "tt", "Bounds");
        Out::Attr(b, "x", "0");
        Out::Attr(b, "y", "0");
        Out::Attr(b, "width", Num(main.width));
        Out::Attr(b, "height", Num(main.height));
    }
    void EncoderConfiguration(xmlNodePtr n, const Stream &s)
    {
        Out::Attr(n, "token", EncoderToken(s));
        out.Add(n, "tt", "Name", ProfileToken(s) + " encoder");
        out.Add(n, "tt", "UseCount", "1");
        const bool h264 = s.codec == Codec::H264;
        out.Add(n, "tt", "Encoding", h264 ? "H264" : "JPEG");
        Resolution(n, "Resolution", s.width, s.height);
        // ONVIF's range here is 1 to 10, as EncoderOptions announces, so a JPEG quality is divided
        // by ten without rounding: 85 is told as 8. H.264 is given the fixed middle value.
        out.Add(n, "tt", "Quality", Num(h264 ? 5 : s.quality / 10));
        xmlNodePtr rc = out.Add(n, "tt", "RateControl");
        out.Add(rc, "tt", "FrameRateLimit", Num(s.fps));
        out.Add(rc, "tt", "EncodingInterval", "1");
        out.Add(rc, "tt", "BitrateLimit", Num(s.bitrate_kbps));
        // GovLength and the profile have a meaning for H.264 only; a JPEG stream leaves the
        // element out.
        if (h264) {
            xmlNodePtr h = out.Add(n, "tt", "H264");
            out.Add(h, "tt", "GovLength", Num(s.gop));
            out.Add(h, "tt", "H264Profile", "Baseline");
        }
        xmlNodePtr m = out.Add(n, "tt", "Multicast");
        xmlNodePtr a = out.Add(m, "tt", "Address");
        out.Add(a, "tt", "Type", "IPv4");
        out.Add(a, "tt", "IPv4Address", "0.0.0.0");
        out.Add(m, "tt", "Port", "0");
        out.Add(m, "tt", "TTL", "1");
        out.Add(m, "tt", "AutoStart", "false");
        out.Add(n, "tt", "SessionTimeout", "PT60S");
    }
    void Profile(xmlNodePtr n, const Stream &s)
    {
        Out::Attr(n, "token", ProfileToken(s));
        Out::Attr(n, "fixed", "true");
        out.Add(n, "tt", "Name", "cam" + Num(s.camera) + (s.sub ? " sub" : " main"));
        const Stream *main = MainOf(s.camera);
        // If the camera has no main stream, the stream stands in for its own source.
        SourceConfiguration(out.Add(n, "tt", "VideoSourceConfiguration"), main ? *main : s);
        EncoderConfiguration(out.Add(n, "tt", "VideoEncoderConfiguration"), s);
    }

    // The one action that Handle answers without a login. Digest tokens carry a creation time that
    // must lie near the device's clock, so a client may have to learn that clock first.
    void SystemDateAndTime()
    {
        xmlNodePtr t = out.Add(Response(), "tds", "SystemDateAndTime");
        out.Add(t, "tt", "DateTimeType", "Manual");
        out.Add(t, "tt", "DaylightSavings", "false");
        out.Add(out.Add(t, "tt", "TimeZone"), "tt", "TZ", "UTC0");
        std::time_t secs = std::time_t(now);
        std::tm tm{};
        // gmtime_r gives UTC, as the element's name promises. Its years count from 1900 and its
        // months from 0, hence the additions below: second 0 is 70 and 0 there, told as 1970 and
        // 1.
        gmtime_r(&secs, &tm);
        xmlNodePtr utc = out.Add(t, "tt", "UTCDateTime");
        xmlNodePtr time = out.Add(utc, "tt", "Time");
        out.Add(time, "tt", "Hour", Num(tm.tm_hour));
        out.Add(time, "tt", "Minute", Num(tm.tm_min));
        out.Add(time, "tt", "Second", Num(tm.tm_sec));
        xmlNodePtr date = out.Add(utc, "tt", "Date");
        out.Add(date, "tt", "Year", Num(tm.tm_year + 1900));
        out.Add(date, "tt", "Month", Num(tm.tm_mon + 1));
        out.Add(date, "tt", "Day", Num(tm.tm_mday));
    }
    void DeviceInformation()
    {
        xmlNodePtr r = Response();
        out.Add(r, "tds", "Manufacturer", id.manufacturer);
        out.Add(r, "tds", "Model", id.model);
        out.Add(r, "tds", "FirmwareVersion", id.firmware);
        out.Add(r, "tds", "SerialNumber", id.serial);
        out.Add(r, "tds", "HardwareId", id.hardware);
    }
    void Capabilities()
    {
        // A request without a Category is treated as "All". An unknown category fails before
        // Response is called, so that the fault stands alone in the body.
        const std::string category = env.Text("Category");
        const bool all = category.empty() || category == "All";
        if (!all && category != "Device" && category != "Media") {
            Fail(500, "Receiver", {"ter:ActionNotSupported", "ter:NoSuchService"},
                 "the device offers the Device and Media services only");
            return;
        }
        xmlNodePtr caps = out.Add(Response(), "tds", "Capabilities");
        if (all || category == "Device") {
            xmlNodePtr d = out.Add(caps, "tt", "Device");
            out.Add(d, "tt", "XAddr", site.device_xaddr);
            xmlNodePtr net = out.Add(d, "tt", "Network");
            out.Add(net, "tt", "IPFilter", "false");
            out.Add(net, "tt", "ZeroConfiguration", "false");
            out.Add(net, "tt", "IPVersion6", "false");
            out.Add(net, "tt", "DynDNS", "false");
            xmlNodePtr sys = out.Add(d, "tt", "System");
            out.Add(sys, "tt", "DiscoveryResolve", "false");
            out.Add(sys, "tt", "DiscoveryBye", "true");
            out.Add(sys, "tt", "RemoteDiscovery", "false");
            out.Add(sys, "tt", "SystemBackup", "false");
            out.Add(sys, "tt", "SystemLogging", "false");
            out.Add(sys, "tt", "FirmwareUpgrade", "false");
            xmlNodePtr v = out.Add(sys, "tt", "SupportedVersions");
            out.Add(v, "tt", "Major", "2");
            out.Add(v, "tt", "Minor", "0");
            xmlNodePtr sec = out.Add(d, "tt", "Security");
            // All of these are fixed to false except TLS1.2, which follows the site's setting.
            for (const char *name : {"TLS1.1", "TLS1.2", "OnboardKeyGeneration", "AccessPolicyConfig", "X.509Token",
                                     "SAMLToken", "KerberosToken", "RELToken"})
                out.Add(sec, "tt", name, std::strcmp(name, "TLS1.2") == 0 ? Bool(site.tls) : "false");
        }
        if (all || category == "Media") {
            xmlNodePtr m = out.Add(caps, "tt", "Media");
            out.Add(m, "tt", "XAddr", site.media_xaddr);
            xmlNodePtr sc = out.Add(m, "tt", "StreamingCapabilities");
            out.Add(sc, "tt", "RTPMulticast", "false");
            out.Add(sc, "tt", "RTP_TCP", "true");
            out.Add(sc, "tt", "RTP_RTSP_TCP", "true");
        }
    }
    void Services()
    {
        xmlNodePtr r = Response();
        for (const auto &[ns, xaddr] : {std::pair{kDevice, site.device_xaddr}, std::pair{kMedia, site.media_xaddr}}) {
            xmlNodePtr s = out.Add(r, "tds", "Service");
            out.Add(s, "tds", "Namespace", ns);
            out.Add(s, "tds", "XAddr", xaddr);
            xmlNodePtr v = out.Add(s, "tds", "Version");
            out.Add(v, "tt", "Major", "2");
            out.Add(v, "tt", "Minor", "0");
        }
    }
    void ScopesAnswer()
    {
        xmlNodePtr r = Response();
        for (const std::string &scope : Scopes(id)) {
            xmlNodePtr s = out.Add(r, "tds", "Scopes");
            out.Add(s, "tt", "ScopeDef", "Fixed");
            out.Add(s, "tt", "ScopeItem", scope);
        }
    }
    void NetworkInterfaces()
    {
        xmlNodePtr r = Response();
        for (const Interface &i : site.interfaces) {
            xmlNodePtr n = out.Add(r, "tds", "NetworkInterfaces");
            Out::Attr(n, "token", i.name);
            out.Add(n, "tt", "Enabled", "true");
            xmlNodePtr info = out.Add(n, "tt", "Info");
            out.Add(info, "tt", "Name", i.name);
            out.Add(info, "tt", "HwAddress", i.mac.empty() ? "00:00:00:00:00:00" : i.mac);
            out.Add(info, "tt", "MTU", Num(i.mtu));
            xmlNodePtr v4 = out.Add(n, "tt", "IPv4");
            out.Add(v4, "tt", "Enabled", "true");
            xmlNodePtr cfg = out.Add(v4, "tt", "Config");
            xmlNodePtr manual = out.Add(cfg, "tt", "Manual");
            out.Add(manual, "tt", "Address", i.address);
            out.Add(manual, "tt", "PrefixLength", Num(i.prefix));
            out.Add(cfg, "tt", "DHCP", "false");
        }
    }
    void Hostname()
    {
        xmlNodePtr h = out.Add(Response(), "tds", "HostnameInformation");
        out.Add(h, "tt", "FromDHCP", "false");
        out.Add(h, "tt", "Name", id.hostname);
    }

    void Profiles()
    {
        xmlNodePtr r = Response();
        for (const Stream &s : site.streams)
            Profile(out.Add(r, "trt", "Profiles"), s);
    }
    void OneProfile()
    {
        const Stream *s = ByProfile(env.Text("ProfileToken"));
        if (s == nullptr)
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:NoProfile"}, "no such profile");
        Profile(out.Add(Response(), "trt", "Profile"), *s);
    }
    void VideoSources()
    {
        xmlNodePtr r = Response();
        // One source for each camera: sub streams are passed over because they show the same
        // source in another size.
        for (const Stream &s : site.streams) {
            if (s.sub)
                continue;
            xmlNodePtr v = out.Add(r, "trt", "VideoSources");
            Out::Attr(v, "token", SourceToken(s.camera));
            out.Add(v, "tt", "Framerate", Num(s.fps));
            Resolution(v, "Resolution", s.width, s.height);
        }
    }
    void SourceConfigurations(bool one)
    {
        const std::string token = env.Text("ConfigurationToken");
        // Serves the plural action, which lists all, and the singular one, which needs a matching
        // token. In the singular case an empty token matches no camera and ends in the fault.
        const bool single = one || env.action == "GetVideoSourceConfiguration";
        xmlNodePtr r = nullptr;
        for (const Stream &s : site.streams) {
            if (s.sub || (single && SourceConfigToken(s.camera) != token))
                continue;
            // The response is created only at the first match. Made earlier, it would stand beside
            // the fault when the token is unknown.
            if (r == nullptr)
                r = Response();
            SourceConfiguration(out.Add(r, "trt", single ? "Configuration" : "Configurations"), s);
            if (single)
                return;
        }
        if (single)
            Fail(400, "Sender", {"ter:InvalidArgVal", "ter:NoConfig"}, "no such configuration");
        else if (r == nullptr)
            Response();
    }
    void EncoderConfigurations()
    {
        xmlNodePtr r = Response();
        for (const Stream &s : site.streams)
            EncoderConfiguration(out.Add(r, "trt", "Configurations"), s);
    }
    void OneEncoderConfiguration()
    {
        const Stream *s = ByEncoder(env.Text("ConfigurationToken"));
        if (s == nullptr)
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:NoConfig"}, "no such configuration");
        EncoderConfiguration(out.Add(Response(), "trt", "Configuration"), *s);
    }
    void EncoderOptions()
    {
        const std::string config = env.Text("ConfigurationToken"), profile = env.Text("ProfileToken");
        const Stream *only = nullptr;
        // Either token narrows the answer to one stream, and the configuration's wins: once it has
        // set only, the profile's is not looked up. Without both, all streams count.
        if (!config.empty() && (only = ByEncoder(config)) == nullptr)
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:NoConfig"}, "no such configuration");
        if (!profile.empty() && only == nullptr && (only = ByProfile(profile)) == nullptr)
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:NoProfile"}, "no such profile");
        // The sizes and rates the server serves: each stream's own.
        std::vector<std::pair<int, int>> sizes;
        int max_fps = 1;
        for (const Stream &s : site.streams) {
            // Comparing addresses is enough, because only points into this same vector.
            if (only != nullptr && &s != only)
                continue;
            // Sizes shared by several streams are listed once. With 1280x720 at 25 and 640x360 at
            // 10 frames and no token, the answer has two sizes and rates from 1 to 25.
            if (std::find(sizes.begin(), sizes.end(), std::pair{s.width, s.height}) == sizes.end())
                sizes.emplace_back(s.width, s.height);
            max_fps = std::max(max_fps, s.fps);
        }
        xmlNodePtr o = out.Add(Response(), "trt", "Options");
        xmlNodePtr q = out.Add(o, "tt", "QualityRange");
        out.Add(q, "tt", "Min", "1");
        out.Add(q, "tt", "Max", "10");
        auto ranges = [&](xmlNodePtr parent) {
            for (const auto &[w, h] : sizes)
                Resolution(parent, "ResolutionsAvailable", w, h);
        };
        auto range = [&](xmlNodePtr parent, const char *name, int lo, int hi) {
            xmlNodePtr n = out.Add(parent, "tt", name);
            out.Add(n, "tt", "Min", Num(lo));
            out.Add(n, "tt", "Max", Num(hi));
        };
        xmlNodePtr jpeg = out.Add(o, "tt", "JPEG");
        ranges(jpeg);
        range(jpeg, "FrameRateRange", 1, max_fps);
        range(jpeg, "EncodingIntervalRange", 1, 1);
        xmlNodePtr h264 = out.Add(o, "tt", "H264");
        ranges(h264);
        range(h264, "GovLengthRange", 1, 300);
        range(h264, "FrameRateRange", 1, max_fps);
        range(h264, "EncodingIntervalRange", 1, 1);
        out.Add(h264, "tt", "H264ProfilesSupported", "Baseline");
    }
    void StreamUri()
    {
        const Stream *s = ByProfile(env.Text("ProfileToken"));
        if (s == nullptr)
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:NoProfile"}, "no such profile");
        // "Stream" does not find the StreamSetup around it, since whole names are compared. Both
        // values may be missing; only a value that is present and unsupported is refused.
        const std::string stream = env.Text("Stream"), protocol = env.Text("Protocol");
        if (!stream.empty() && stream != "RTP-Unicast")
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:InvalidStreamSetup"},
                        "RTP-Unicast only: the device sends no multicast");
        if (!protocol.empty() && protocol != "UDP" && protocol != "TCP" && protocol != "RTSP" && protocol != "HTTP")
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:InvalidStreamSetup"},
                        "UDP, TCP, RTSP or HTTP transport");
        // One RTSP URL for all: the client picks RTP over UDP, interleaved in
        // RTSP, or RTSP tunnelled in HTTP on the same port.
        xmlNodePtr u = out.Add(Response(), "trt", "MediaUri");
        out.Add(u, "tt", "Uri", s->rtsp_url);
        out.Add(u, "tt", "InvalidAfterConnect", "false");
        out.Add(u, "tt", "InvalidAfterReboot", "false");
        out.Add(u, "tt", "Timeout", "PT0S");
    }
    void SnapshotUri()
    {
        const Stream *s = ByProfile(env.Text("ProfileToken"));
        if (s == nullptr)
            return Fail(400, "Sender", {"ter:InvalidArgVal", "ter:NoProfile"}, "no such profile");
        // A stream without a snapshot address is a lack of the server and no mistake in the
        // request, hence Receiver and 500 where an unknown profile gives Sender and 400.
        if (s->snapshot_url.empty())
            return Fail(500, "Receiver", {"ter:ActionNotSupported"}, "no snapshots: the server runs without HTTP");
        xmlNodePtr u = out.Add(Response(), "trt", "MediaUri");
        out.Add(u, "tt", "Uri", s->snapshot_url);
        out.Add(u, "tt", "InvalidAfterConnect", "false");
        out.Add(u, "tt", "InvalidAfterReboot", "false");
        out.Add(u, "tt", "Timeout", "PT0S");
    }
};

} // namespace

// Takes a request through parsing, login and dispatch, and always returns an answer: whatever
// fails on the way becomes a SOAP fault with an HTTP status. http_user says that HTTP has already
// identified the client, and the envelope's token is then not looked at.
Answer Service::Handle(const std::string &service, std::string_view body, bool http_user, const Site &site, int64_t now)
{
    Out out(kServiceNs);
    Envelope env;
    // Holds references to out and env, so both are declared first. env is still empty here and is
    // filled by Parse below.
    Call call{out, env, site, identity_, now, {}};
    // An empty request without a login: how HTTP digest clients ask for the
    // challenge before they send the envelope.
    if (body.empty() && site.authentication && !http_user) {
        // want_login marks the cases in which no login came at all; a wrong token sets refused and
        // the user's name instead.
        call.answer.want_login = true;
        call.Fail(401, "Sender", {"ter:NotAuthorized"}, "Sender not Authorized");
        return call.answer;
    }
    const std::string why = env.Parse(body);
    if (!why.empty()) {
        call.Fail(400, "Sender", {"ter:WellFormed"}, why);
        return call.answer;
    }
    // The service asked for and the namespace of the action must agree. A media action sent to the
    // device service leaves both false and ends in the fault at the bottom.
    const bool device = service == "device" && env.ns == kDevice;
    const bool media = service == "media" && env.ns == kMedia;
    const bool pre_auth = device && env.action == "GetSystemDateAndTime";
    // The login comes before the lookup, so an unknown action without a login is answered with 401
    // and not with the fault for unknown actions.
    if (site.authentication && !pre_auth && !http_user) {
        if (!env.token.present) {
            call.answer.want_login = true;
            call.Fail(401, "Sender", {"ter:NotAuthorized"}, "Sender not Authorized");
            return call.answer;
        }
        const TokenCheck::Result r = tokens_.Check(env.token, users_, now, site.tls);
        if (r != TokenCheck::Result::Ok) {
            call.answer.refused = true;
            call.answer.refused_user = env.token.user;
            call.Fail(400, "Sender", {"ter:NotAuthorized"},
                      r == TokenCheck::Result::Replayed ? "Sender not Authorized: the nonce was used before"
                          : r == TokenCheck::Result::Expired
                          ? "Sender not Authorized: the token's time is too far from the device's clock"
                          : "Sender not Authorized");
            return call.answer;
        }
    }
    using Handler = void (Call::*)();
    static const std::map<std::string, Handler> device_calls = {
        {"GetSystemDateAndTime", &Call::SystemDateAndTime},
        {"GetDeviceInformation", &Call::DeviceInformation},
        {"GetCapabilities", &Call::Capabilities},
        {"GetServices", &Call::Services},
        {"GetScopes", &Call::ScopesAnswer},
        {"GetNetworkInterfaces", &Call::NetworkInterfaces},
        {"GetHostname", &Call::Hostname},
    };
    // std::function takes member functions and lambdas alike, which is needed because
    // SourceConfigurations has a parameter. Both tables are static, so they are built at the first
    // request that gets this far.
    static const std::map<std::string, std::function<void(Call &)>> media_calls = {
        {"GetProfiles", &Call::Profiles},
        {"GetProfile", &Call::OneProfile},
        {"GetVideoSources", &Call::VideoSources},
        {"GetVideoSourceConfigurations", [](Call &c) { c.SourceConfigurations(false); }},
        {"GetVideoSourceConfiguration", [](Call &c) { c.SourceConfigurations(true); }},
        {"GetVideoEncoderConfigurations", &Call::EncoderConfigurations},
        {"GetVideoEncoderConfiguration", &Call::OneEncoderConfiguration},
        {"GetVideoEncoderConfigurationOptions", &Call::EncoderOptions},
        {"GetStreamUri", &Call::StreamUri},
        {"GetSnapshotUri", &Call::SnapshotUri},
    };
    if (device) {
        auto it = device_calls.find(env.action);
        if (it != device_calls.end()) {
            (call.*(it->second))();
            // A handler that failed has already put its fault into the body; only a successful one
            // leaves it to be written here.
            if (call.answer.body.empty())
                call.answer.body = out.Text();
            return call.answer;
        }
    } else if (media) {
        auto it = media_calls.find(env.action);
        if (it != media_calls.end()) {
            it->second(call);
            if (call.answer.body.empty())
                call.answer.body = out.Text();
            return call.answer;
        }
    }
    call.Fail(500, "Receiver", {"ter:ActionNotSupported"},
              "the " + service + " service has no action " + env.action + " of " + env.ns);
    return call.answer;
}

/* ---- WS-Discovery ---- */

namespace discovery {
namespace {

// "dn" and "tds" appear only in the text of Types, where a receiver resolves them, so they have to
// be declared although no element uses them.
const std::vector<std::pair<const char *, const char *>> kDiscoveryNs = {
    {"a", kWsa}, {"d", kDiscovery}, {"dn", kNetwork}, {"tds", kDevice}};

// Needs an Out built with a header. relates_to names the message being answered and is left out
// for Hello and Bye, which answer nothing. Each message gets a MessageID of its own.
void Headers(Out &out, const char *action, const char *to, const std::string &relates_to, const Identity &id,
             uint64_t message_number)
{
    out.Add(out.head, "a", "MessageID", NewUuid());
    if (!relates_to.empty())
        out.Add(out.head, "a", "RelatesTo", relates_to);
    out.Add(out.head, "a", "To", to);
    out.Add(out.head, "a", "Action", std::string(kDiscovery) + "/" + action);
    xmlNodePtr seq = out.Add(out.head, "d", "AppSequence");
    Out::Attr(seq, "InstanceId", Num(static_cast<long long>(g_get_real_time() / 1000000)));
    Out::Attr(seq, "MessageNumber", Num(static_cast<long long>(message_number)));
    (void)id;
}

// Without addresses only the endpoint's identity is written. Bye uses that: a device that leaves
// has nothing more to offer than its name.
void Endpoint(Out &out, xmlNodePtr parent, const Identity &id, const std::string &xaddrs)
{
    out.Add(out.Add(parent, "a", "EndpointReference"), "a", "Address", id.uuid);
    if (xaddrs.empty())
        return;
    out.Add(parent, "d", "Types", "dn:NetworkVideoTransmitter tds:Device");
    std::string scopes;
    // The list is separated by spaces, which works because Scopes has percent-encoded any space in
    // a name.
    for (const std::string &s : Scopes(id))
        scopes += (scopes.empty() ? "" : " ") + s;
    out.Add(parent, "d", "Scopes", scopes);
    out.Add(parent, "d", "XAddrs", xaddrs);
    out.Add(parent, "d", "MetadataVersion", "1");
}

/* A probe's scope matches one of ours when it is ours or a whole-segment
 * prefix of ours (RFC 3986 matching, the default). */
bool ScopeMatches(const std::string &probe, const std::vector<std::string> &ours)
{
    std::string p = probe;
    // "a/b/" is compared as "a/b", so a trailing slash makes no difference. One character is
    // always kept.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    for (const std::string &s : ours)
        if (s == p || (s.size() > p.size() && s.compare(0, p.size(), p) == 0 && s[p.size()] == '/'))
            return true;
    return false;
}

} // namespace

// Two results: a text says why the datagram is no probe at all, while "" means that it was one and
// probe.matches tells whether it asks for this device. A caller must look at both.
std::string ReadProbe(std::string_view datagram, const std::vector<std::string> &scopes, Probe &probe)
{
    // Tighter limits than a service request may need, since a probe is one short datagram.
    std::string why = CheckBounds(datagram, 8192, 12);
    if (!why.empty())
        return why;
    xmlDocPtr doc = xmlReadMemory(datagram.data(), int(datagram.size()), "probe.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return "not well-formed XML";
    // Frees the document on each of the returns below.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> owner(doc, xmlFreeDoc);
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (!Is(root, kSoap, "Envelope"))
        return "not a SOAP 1.2 envelope";
    const xmlNode *p = Child(Child(root, kSoap, "Body"), kDiscovery, "Probe");
    if (p == nullptr)
        return "not a Probe";
    probe.message_id = TextOf(Child(Child(root, kSoap, "Header"), kWsa, "MessageID"));
    // A probe that names neither types nor scopes looks for everything, so matching is assumed
    // until something listed contradicts it.
    probe.matches = true;
    if (const xmlNode *types = Child(p, kDiscovery, "Types")) {
        gchar **names = g_strsplit_set(TextOf(types).c_str(), " \t\r\n", -1);
        // Every type listed must be one of ours, so the first stranger ends the loop. It ends
        // through its condition and not by a return, so that the list is freed after it.
        for (gchar **n = names; *n != nullptr && probe.matches; n++) {
            // Several separators in a row give empty pieces, which are not types.
            if (**n == '\0')
                continue;
            std::string qname = *n, prefix, local = qname;
            if (auto colon = qname.find(':'); colon != std::string::npos) {
                prefix = qname.substr(0, colon);
                local = qname.substr(colon + 1);
            }
            // The prefix is the client's own choice and is resolved as seen from the Types
            // element. No prefix means the default namespace; an undeclared one gives an empty
            // address, which matches nothing.
            xmlNsPtr ns = xmlSearchNs(doc, const_cast<xmlNode *>(types), prefix.empty() ? nullptr : X(prefix.c_str()));
            const std::string uri = ns ? C(ns->href) : "";
            probe.matches =
                (uri == kNetwork && local == "NetworkVideoTransmitter") || (uri == kDevice && local == "Device");
        }
        g_strfreev(names);
    }
    if (const xmlNode *s = Child(p, kDiscovery, "Scopes"); s != nullptr && probe.matches) {
        xmlChar *by = xmlGetProp(s, X("MatchBy"));
        const std::string match_by = by ? C(by) : "";
        xmlFree(by);
        // Without MatchBy the RFC 3986 rule applies. A rule that is neither this nor strcmp0 can't
        // be judged, so the probe is taken not to match.
        if (!match_by.empty() && match_by != kRfc3986 &&
            match_by != "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0") {
            probe.matches = false;
        } else {
            gchar **items = g_strsplit_set(TextOf(s).c_str(), " \t\r\n", -1);
            for (gchar **i = items; *i != nullptr && probe.matches; i++) {
                if (**i == '\0')
                    continue;
                // Prefixes by whole segments for RFC 3986, exact equality for strcmp0. As with
                // types, every scope listed has to match one of ours.
                probe.matches = match_by.empty() || match_by == kRfc3986
                    ? ScopeMatches(*i, scopes)
                    : std::find(scopes.begin(), scopes.end(), std::string(*i)) != scopes.end();
            }
            g_strfreev(items);
        }
    }
    return "";
}

// The answer to one probe: relates_to is the probe's MessageID, by which the client finds the
// question. The anonymous address stands for whoever sent it.
std::string ProbeMatches(const Identity &id, const std::string &xaddrs, const std::string &relates_to,
                         uint64_t message_number)
{
    Out out(kDiscoveryNs, true);
    Headers(out, "ProbeMatches", "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous", relates_to, id,
            message_number);
    Endpoint(out, out.Add(out.Add(out.body, "d", "ProbeMatches"), "d", "ProbeMatch"), id, xaddrs);
    return out.Text();
}

// Announces the device to everyone: addressed to discovery as a whole, relating to no message, and
// with the same endpoint details as a probe's answer.
std::string Hello(const Identity &id, const std::string &xaddrs, uint64_t message_number)
{
    Out out(kDiscoveryNs, true);
    Headers(out, "Hello", "urn:schemas-xmlsoap-org:ws:2005:04:discovery", "", id, message_number);
    Endpoint(out, out.Add(out.body, "d", "Hello"), id, xaddrs);
    return out.Text();
}

std::string Bye(const Identity &id, uint64_t message_number)
{
    Out out(kDiscoveryNs, true);
    Headers(out, "Bye", "urn:schemas-xmlsoap-org:ws:2005:04:discovery", "", id, message_number);
    // The empty address list makes Endpoint write the identity alone.
    Endpoint(out, out.Add(out.body, "d", "Bye"), id, "");
    return out.Text();
}

} // namespace discovery

/* ---- Identifiers ---- */

namespace {

// Reads 16 bytes through the pointer, whatever the array's size: NameUuid passes its 20-byte
// digest and the last four are not used. The text takes 45 characters and its end mark, which fits
// the buffer.
std::string UuidText(guint8 b[16])
{
    char text[64];
    std::snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace

std::string NewUuid()
{
    guint8 b[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is
    // repeated for the rest. Any other error ends the loop and leaves the fallback below.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof b) { // no random bytes: still a new value for this run
        const gint64 t = g_get_real_time() ^ g_get_monotonic_time();
        // The clock value has eight bytes and is used twice. The XOR with i * 37 makes the halves
        // differ: bytes 0 and 8 take the same clock byte, but one is combined with 0 and the other
        // with 40.
        for (size_t i = 0; i < sizeof b; i++)
            b[i] = guint8(uint64_t(t) >> ((i % 8) * 8)) ^ guint8(i * 37);
    }
    // Marks version 4, a random UUID, and the standard variant; the other bits stay. Byte 6 goes
    // from a7 to 47, byte 8 from ff to bf.
    b[6] = guint8((b[6] & 0x0f) | 0x40);
    b[8] = guint8((b[8] & 0x3f) | 0x80);
    return UuidText(b);
}

// The same name always gives the same identifier, with nothing to store, so a device named alike
// keeps its identity over restarts. The hash covers the name alone.
std::string NameUuid(const std::string &name)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(name.data()), gssize(name.size()));
    guint8 digest[20];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    // Version 5, the mark of UUIDs made from a name with SHA-1, and the same variant bits as
    // above.
    digest[6] = guint8((digest[6] & 0x0f) | 0x50);
    digest[8] = guint8((digest[8] & 0x3f) | 0x80);
    return UuidText(digest);
}

} // namespace zkserve::onvif
