// SPDX-License-Identifier: LGPL-2.1-or-later
// The ONVIF device's SOAP side without a board or a socket: the bounds before
// parsing, WS-Security tokens and their replays, the faults, the answers a
// recorder reads, and the WS-Discovery messages.
#include <gtest/gtest.h>

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "onvif.h"

using namespace zkserve;
using namespace zkserve::onvif;

namespace {

// Drives the ONVIF code with requests built as strings and reads its answers by XPath, on a fixed
// clock and without a network. Device or Media writes a body, Request wraps it in a SOAP envelope
// and adds a digest token when a user is given, Call hands it to the service with the fixture's
// site, and Xml picks values out of the answer. The service remembers the nonces it accepted for
// as long as a test runs, so logged-in requests within one test need nonces of their own unless
// the replay is the point. The bounds, envelope, token and discovery tests call their functions
// directly, without the service.
const char *kDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
// Handed to the code as the present time, so the token window and the date in the answers do not
// depend on when the tests run.
const int64_t kNow = 1798300000; // 2026-12-26

// gmtime_r gives UTC, as the trailing Z says, and the milliseconds are a literal .000 because the
// input has whole seconds. Iso(kNow) is 2026-12-26T15:46:40.000Z, 24 characters, which leaves room
// in the 32-byte buffer.
std::string Iso(int64_t t)
{
    std::time_t s = std::time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

/* A request as ONVIF clients write it, with a digest token when user is given. */
std::string Request(const std::string &body, const std::string &user = "", const std::string &password = "",
                    const std::string &nonce = "0123456789abcdef", int64_t created = kNow)
{
    // Stays empty without a user: the envelope then has an empty Header and no token at all, which
    // the service answers differently from a wrong token.
    std::string header;
    if (!user.empty()) {
        // One string serves for both the digest and the Created element. The digest covers the
        // time as text, so formatting it twice in different ways would make a right password fail.
        const std::string when = Iso(created);
        // The digest is taken over the raw nonce bytes, while the Nonce element carries them in
        // base64.
        gchar *n = g_base64_encode(reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
        // The user name and the body go in as they are, so a caller must pass text that is already
        // valid inside XML.
        header =
            "<Security s:mustUnderstand=\"1\" "
            "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
            "<UsernameToken><Username>" +
            user + "</Username><Password Type=\"" + kDigest + "\">" + PasswordDigest(nonce, when, password) +
            "</Password><Nonce>" + n +
            "</Nonce><Created "
            "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
            when + "</Created></UsernameToken></Security>";
        // GLib allocated n; it can go now because the concatenation above has copied its text into
        // header.
        g_free(n);
    }
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" +
        header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// The default namespace on the action covers the unprefixed elements of inner too, so a child such
// as Category needs no prefix to be in the device namespace.
std::string Device(const std::string &action, const std::string &inner = "")
{
    return "<" + action + " xmlns=\"http://www.onvif.org/ver10/device/wsdl\">" + inner + "</" + action + ">";
}
// Works as Device does, for the media namespace. An element of inner that belongs elsewhere has to
// bring its own xmlns, as Stream and Transport do in the GetStreamUri requests further down.
std::string Media(const std::string &action, const std::string &inner = "")
{
    return "<" + action + " xmlns=\"http://www.onvif.org/ver10/media/wsdl\">" + inner + "</" + action + ">";
}

/* XPath over an answer, with the prefixes ONVIF documents use. */
class Xml {
public:
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network. When the text does
    // not parse, both pointers stay null, ok() is false and a query gives an empty list instead of
    // crashing.
    explicit Xml(const std::string &text)
    {
        doc_ = xmlReadMemory(text.data(), int(text.size()), "answer.xml", nullptr, XML_PARSE_NONET);
        if (doc_ != nullptr) {
            ctx_ = xmlXPathNewContext(doc_);
            // These prefixes belong to the XPath expressions of the tests only. Names match by
            // namespace URI, so the answers may use other prefixes, and a path step without a
            // prefix would match only elements in no namespace.
            const char *ns[][2] = {{"s", "http://www.w3.org/2003/05/soap-envelope"},
                                   {"tds", "http://www.onvif.org/ver10/device/wsdl"},
                                   {"trt", "http://www.onvif.org/ver10/media/wsdl"},
                                   {"tt", "http://www.onvif.org/ver10/schema"},
                                   {"d", "http://schemas.xmlsoap.org/ws/2005/04/discovery"},
                                   {"a", "http://schemas.xmlsoap.org/ws/2004/08/addressing"}};
            for (auto &p : ns)
                xmlXPathRegisterNs(ctx_, BAD_CAST p[0], BAD_CAST p[1]);
        }
    }
    // The object owns both pointers, so it is built in place and not copied. The context refers to
    // the document and goes first.
    ~Xml()
    {
        if (ctx_)
            xmlXPathFreeContext(ctx_);
        if (doc_)
            xmlFreeDoc(doc_);
    }
    bool ok() const { return doc_ != nullptr; }
    // Gives the text of the selected nodes. No match, an expression that does not compile and an
    // answer that did not parse all give an empty list, so a test that expects nothing cannot tell
    // these apart.
    std::vector<std::string> All(const std::string &path) const
    {
        std::vector<std::string> out;
        if (ctx_ == nullptr)
            return out;
        xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST path.c_str(), ctx_);
        // The node set can be null although the evaluation worked, for instance when the
        // expression yields a number or a string.
        if (r && r->nodesetval)
            for (int i = 0; i < r->nodesetval->nodeNr; i++) {
                // For an element this is the text of everything below it, for an attribute such as
                // @token its value. The string is allocated anew for each node and freed after the
                // copy.
                xmlChar *t = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
                out.push_back(t ? reinterpret_cast<char *>(t) : "");
                xmlFree(t);
            }
        xmlXPathFreeObject(r);
        return out;
    }
    // For paths that must select exactly one node. Any other number becomes a text that no
    // expected value equals: two matches give "<2 nodes>", so the expectation fails and its
    // message shows the count.
    std::string One(const std::string &path) const
    {
        auto all = All(path);
        return all.size() == 1 ? all[0] : "<" + std::to_string(all.size()) + " nodes>";
    }

private:
    xmlDocPtr doc_ = nullptr;
    xmlXPathContextPtr ctx_ = nullptr;
};

class OnvifService : public ::testing::Test {
protected:
    // Fills the site with four streams in the order cam0 main, cam0 sub, cam1 main, cam1 sub; the
    // profile test expects the answers in this same order.
    OnvifService() : service_(MakeIdentity(), users_)
    {
        for (int camera : {0, 1})
            for (bool sub : {false, true}) {
                Stream s;
                s.camera = camera;
                s.sub = sub;
                // Main and sub differ in size, frame rate and bitrate, so an answer that takes its
                // numbers from the wrong stream shows.
                s.width = sub ? 640 : 1280;
                s.height = sub ? 360 : 720;
                s.fps = sub ? 5 : 30;
                s.bitrate_kbps = sub ? 500 : 4000;
                s.gop = 30;
                s.rtsp_url = "rtsp://127.0.0.1:8554/cam" + std::to_string(camera) + (sub ? "/sub" : "");
                // There is no sub part here: both profiles of a camera share one snapshot address,
                // so cam1_main and cam1_sub both lead to cam1.jpg.
                s.snapshot_url = "http://127.0.0.1:8080/cam" + std::to_string(camera) + ".jpg";
                site_.streams.push_back(s);
            }
        site_.device_xaddr = "http://127.0.0.1:8080/onvif/device_service";
        site_.media_xaddr = "http://127.0.0.1:8080/onvif/media_service";
        site_.interfaces.push_back({"lo", "00:00:00:00:00:00", "127.0.0.1", 8, 65536});
    }
    // Static because it runs in the constructor's initializer list, when the fixture is not
    // complete yet. The UUID comes from a fixed name and so is the same on every run.
    static Identity MakeIdentity()
    {
        Identity id;
        id.firmware = "1.2.3";
        id.serial = "ABC";
        id.uuid = NameUuid("test");
        id.hostname = "box";
        return id;
    }
    // The site goes along with each call rather than being given to the service once. http_user
    // says that the HTTP side has already accepted a login, which then replaces the token in the
    // envelope.
    Answer Call(const std::string &service, const std::string &envelope, bool http_user = false)
    {
        return service_.Handle(service, envelope, http_user, site_, kNow);
    }
    // The double slash before s:Subcode reaches nested subcodes as well, so a two-level fault
    // gives both values, outer one first: ter:InvalidArgVal, then ter:NoProfile. The values are
    // compared as written, so the ter prefix in the answers is part of what the tests fix.
    static std::vector<std::string> Subcodes(const Answer &a)
    {
        return Xml(a.body).All("//s:Fault/s:Code//s:Subcode/s:Value");
    }

    // Declared before service_, which is constructed from it: members are built in the order of
    // their declaration, whatever the initializer list says.
    Users users_{{"admin", "secret"}};
    Site site_;
    Service service_;
};

} // namespace

// Each bad text goes to CheckBounds and to Envelope::Parse, and both must give the same reason.
// This shows that the bounds also hold for a caller who only knows Parse.
TEST(OnvifBounds, RefusedBeforeParsing)
{
    // Forty nested elements inside Envelope and Body make 42 levels. The tags are balanced, so the
    // depth is the only thing to object to.
    std::string deep = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>";
    for (int i = 0; i < 40; i++)
        deep += "<a>";
    for (int i = 0; i < 40; i++)
        deep += "</a>";
    deep += "</s:Body></s:Envelope>";
    // The first text is the shortest that is over the size limit, by one byte. In the fourth, the
    // only > after b stands inside the quoted attribute value, so it must not be taken for the end
    // of the tag.
    struct Case {
        std::string xml, why;
    } cases[] = {
        {std::string(kMaxEnvelopeBytes + 1, ' '), "bytes, more than"},
        {deep, "nested more than"},
        {"<!DOCTYPE x [<!ENTITY a \"aaaa\">]><x>&a;</x>", "document type declaration"},
        {"<a><b attr='>' ", "not closed"},
        {"<a><!-- never ends", "ends inside markup"},
    };
    for (const Case &c : cases) {
        // The message shows the first 80 characters only, since the size case would otherwise
        // print a whole oversized envelope.
        EXPECT_NE(CheckBounds(c.xml).find(c.why), std::string::npos) << c.xml.substr(0, 80);
        Envelope env;
        EXPECT_NE(env.Parse(c.xml).find(c.why), std::string::npos);
    }
    // Self-closed elements, comments, CDATA and '>' in attributes do not count as depth.
    std::string flat = "<a>";
    // Each round must leave the depth where it was: b closes itself, and <c> and <d> are only text
    // inside a comment and a CDATA section. If one of them counted as an opening tag, a hundred
    // rounds would go far beyond the limit that 42 levels already exceed.
    for (int i = 0; i < 100; i++)
        flat += "<b x='>'/><!-- <c> --><![CDATA[<d>]]>";
    flat += "</a>";
    EXPECT_EQ(CheckBounds(flat), "");
}

TEST(OnvifEnvelope, ReadsActionAndToken)
{
    Envelope env;
    // Parse returns the reason for a refusal and an empty string on success; the fields read below
    // mean something only after success. No users are involved: Parse takes the token apart, and
    // judging the password is left to TokenCheck.
    ASSERT_EQ(env.Parse(Request(Media("GetStreamUri", "<ProfileToken>cam1_sub</ProfileToken>"), "admin", "pw")), "");
    EXPECT_EQ(env.ns, "http://www.onvif.org/ver10/media/wsdl");
    EXPECT_EQ(env.action, "GetStreamUri");
    EXPECT_EQ(env.Text("ProfileToken"), "cam1_sub");
    EXPECT_TRUE(env.token.present);
    EXPECT_EQ(env.token.user, "admin");
    EXPECT_EQ(env.token.password_type, kDigest);

    // The third envelope has the right element names in the SOAP 1.1 namespace, so it is the
    // namespace that decides the version. A missing Body and a Body without a request have
    // different reasons. An entity that nobody declared makes the text not well-formed.
    const struct {
        const char *xml, *why;
    } bad[] = {
        {"<a>", "not well-formed"},
        {"<Envelope/>", "not a SOAP 1.2 envelope"},
        {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>", "not a SOAP 1.2"},
        {"<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>", "no body"},
        {"<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body/></s:Envelope>", "empty"},
        {"<x>&undefined;</x>", "not well-formed"},
    };
    for (const auto &b : bad) {
        // A new envelope for each case, so nothing read from the one before can influence the
        // result.
        Envelope e;
        EXPECT_NE(e.Parse(b.xml).find(b.why), std::string::npos) << b.xml;
    }
}

TEST(OnvifToken, DigestNonceAndTime)
{
    // The digest of the WS-Security profile's own example.
    gsize n = 0;
    // The nonce is binary, so the string below is built with the decoded length n; a plain
    // character pointer would end at the first zero byte.
    guchar *nonce = g_base64_decode("LKqI6G/AikKCQrN0zqZFlg==", &n);
    EXPECT_EQ(PasswordDigest(std::string(reinterpret_cast<char *>(nonce), n), "2010-09-16T07:50:45Z", "userpassword"),
              "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
    g_free(nonce);

    Users users{{"admin", "secret"}};
    // One checker for the whole test. It remembers the nonces it accepted, so the order of the
    // calls below matters.
    TokenCheck check;
    // The tokens take the way of a real request, through Request and Parse, so the digest is
    // checked on what the parser read. EXPECT is used because ASSERT returns without a value,
    // which a lambda that returns a token does not allow.
    auto token = [](const std::string &user, const std::string &pw, const std::string &raw, int64_t created) {
        Envelope env;
        EXPECT_EQ(env.Parse(Request(Device("GetHostname"), user, pw, raw, created)), "");
        return env.token;
    };
    using R = TokenCheck::Result;
    EXPECT_EQ(check.Check(token("admin", "secret", "nonce-one", kNow), users, kNow, false), R::Ok);
    // The same nonce, time and digest as the call before, which succeeded; only the checker's
    // memory can tell them apart.
    EXPECT_EQ(check.Check(token("admin", "secret", "nonce-one", kNow), users, kNow, false), R::Replayed);
    // Created may be earlier than that of a token accepted before, as long as it is inside the
    // window and the nonce is new.
    EXPECT_EQ(check.Check(token("admin", "secret", "nonce-two", kNow - 10), users, kNow, false), R::Ok);
    // A wrong password and an unknown user give the same result, so a caller cannot tell from it
    // which names exist.
    EXPECT_EQ(check.Check(token("admin", "wrong", "nonce-three", kNow), users, kNow, false), R::Refused);
    EXPECT_EQ(check.Check(token("nobody", "secret", "nonce-four", kNow), users, kNow, false), R::Refused);
    // One second outside the window, here in the past and below in the future: a client whose
    // clock runs ahead is held to the same limit as one that lags.
    EXPECT_EQ(check.Check(token("admin", "secret", "nonce-five", kNow - kTokenWindowS - 1), users, kNow, false),
              R::Expired);
    EXPECT_EQ(check.Check(token("admin", "secret", "nonce-six", kNow + kTokenWindowS + 1), users, kNow, false),
              R::Expired);
    // User, digest and time are all right here, so the refusal comes from the nonce itself, which
    // has only five bytes.
    EXPECT_EQ(check.Check(token("admin", "secret", "short", kNow), users, kNow, false), R::Refused);

    // The password in plain text: inside TLS only.
    Token text;
    text.present = true;
    text.user = "admin";
    text.password = "secret";
    text.nonce = "bm9uY2Utc2V2ZW4=";
    text.created = Iso(kNow);
    // This refusal must not use up the nonce: the very same token passes on the next line, where
    // the last argument says that the request came inside TLS.
    EXPECT_EQ(check.Check(text, users, kNow, false), R::Refused);
    EXPECT_EQ(check.Check(text, users, kNow, true), R::Ok);
}

TEST(OnvifToken, ReplayTableIsBoundedWithoutLettingReplaysThrough)
{
    Users users{{"u", "p"}};
    TokenCheck check;
    // Fills the token directly instead of going through XML, which keeps the long loop below
    // cheap. Each i gives another nonce, and even nonce-number-0 has 14 bytes, enough not to be
    // refused as too short.
    auto make = [](int i, int64_t created) {
        Token t;
        t.present = true;
        t.user = "u";
        std::string raw = "nonce-number-" + std::to_string(i);
        gchar *b = g_base64_encode(reinterpret_cast<const guchar *>(raw.data()), raw.size());
        t.nonce = b;
        g_free(b);
        t.created = Iso(created);
        t.password = PasswordDigest(raw, t.created, "p");
        t.password_type = kDigest;
        return t;
    };
    // Old, but still inside the window, as the Ok below shows. It is older than all tokens that
    // follow, which makes it the one to give way when the table is full.
    const int64_t first = kNow - 200;
    EXPECT_EQ(check.Check(make(0, first), users, kNow, false), TokenCheck::Result::Ok);
    // Runs up to and including kMaxNonces: together with the first token that is one more than the
    // limit, so room has to be made before the loop ends. ASSERT stops at the first failure rather
    // than printing one for each remaining token.
    for (size_t i = 1; i <= kMaxNonces; i++)
        ASSERT_EQ(check.Check(make(int(i), kNow), users, kNow, false), TokenCheck::Result::Ok) << i;
    // The first nonce was forgotten to make room; it is refused all the same.
    EXPECT_EQ(check.Check(make(0, first), users, kNow, false), TokenCheck::Result::Replayed);
    // Past the window the table empties and new tokens pass.
    EXPECT_EQ(check.Check(make(-1, kNow + 400), users, kNow + 400, false), TokenCheck::Result::Ok);
}

// The clock has to be readable without a login because a client needs the device's time to write a
// Created that falls inside the window.
TEST_F(OnvifService, OnlyTheClockWithoutLogin)
{
    Answer a = Call("device", Request(Device("GetSystemDateAndTime")));
    EXPECT_EQ(a.status, 200);
    Xml x(a.body);
    // Year and month come from kNow, which Call passes in, and not from the clock of the machine
    // that runs the test.
    EXPECT_EQ(x.One("//tt:UTCDateTime/tt:Date/tt:Year"), "2026");
    EXPECT_EQ(x.One("//tt:UTCDateTime/tt:Date/tt:Month"), "12");

    // These requests carry no token at all, and the answer is 401 with want_login. A token that is
    // there but wrong gets 400 instead, as the next test shows.
    for (const auto &[service, body] :
         {std::pair{"device", Device("GetDeviceInformation")}, std::pair{"media", Media("GetProfiles")},
          std::pair{"media", Media("GetStreamUri")}}) {
        Answer refused = Call(service, Request(body));
        EXPECT_EQ(refused.status, 401) << body;
        EXPECT_TRUE(refused.want_login);
        EXPECT_EQ(Subcodes(refused), std::vector<std::string>{"ter:NotAuthorized"});
    }
    // An empty request (an HTTP digest client's first) asks for the challenge.
    Answer empty = Call("device", "");
    EXPECT_EQ(empty.status, 401);
    EXPECT_TRUE(empty.want_login);
    // The HTTP side's digest login stands for the token.
    EXPECT_EQ(Call("media", Request(Media("GetProfiles")), true).status, 200);
}

TEST_F(OnvifService, WrongPasswordAndReplayGetNotAuthorized)
{
    const std::string good = Request(Device("GetDeviceInformation"), "admin", "secret", "a-nonce-of-16-by");
    // The first use has to succeed: only then is the nonce recorded, and only then does the same
    // envelope count as a replay in the first case below.
    EXPECT_EQ(Call("device", good).status, 200);
    // The replay has a reason text of its own. A wrong password and an unknown user share one, so
    // the answer does not say which of the two was wrong.
    const struct {
        std::string envelope;
        const char *reason;
    } cases[] = {
        {good, "used before"},
        {Request(Device("GetDeviceInformation"), "admin", "guess", "another-nonce-16"), "Sender not Authorized"},
        {Request(Device("GetDeviceInformation"), "root", "secret", "yet-another-nonc"), "Sender not Authorized"},
    };
    for (const auto &c : cases) {
        Answer a = Call("device", c.envelope);
        EXPECT_EQ(a.status, 400);
        EXPECT_TRUE(a.refused);
        // The client did send a token, so it is not asked for an HTTP login on top; refused marks
        // this kind of failure instead.
        EXPECT_FALSE(a.want_login);
        EXPECT_EQ(Subcodes(a), std::vector<std::string>{"ter:NotAuthorized"});
        EXPECT_NE(Xml(a.body).One("//s:Fault/s:Reason/s:Text").find(c.reason), std::string::npos) << a.body;
        EXPECT_EQ(Xml(a.body).One("//s:Fault/s:Code/s:Value"), "s:Sender");
    }
}

TEST_F(OnvifService, FaultsForUnknownAndMalformed)
{
    // The first two carry a valid login, so their fault is about the action: one is unknown, the
    // other is a media action sent to the device service. The two malformed texts have no token
    // and still get ter:WellFormed rather than ter:NotAuthorized, so the text is judged before the
    // login. The last two name a camera the site does not have and a stream type that is not
    // served; their second subcode tells which argument was wrong.
    const struct {
        std::string service, envelope;
        int status;
        std::vector<std::string> subcodes;
    } cases[] = {
        {"device",
         Request(Device("SetSystemFactoryDefault"), "admin", "secret", "nonce-unknown-01"),
         500,
         {"ter:ActionNotSupported"}},
        {"device",
         Request(Media("GetProfiles"), "admin", "secret", "nonce-unknown-02"),
         500,
         {"ter:ActionNotSupported"}},
        {"media", "<s:Envelope", 400, {"ter:WellFormed"}},
        {"media", std::string(kMaxEnvelopeBytes + 10, '<'), 400, {"ter:WellFormed"}},
        {"media",
         Request(Media("GetProfile", "<ProfileToken>cam9_main</ProfileToken>"), "admin", "secret", "nonce-unknown-03"),
         400,
         {"ter:InvalidArgVal", "ter:NoProfile"}},
        {"media",
         Request(Media("GetStreamUri",
                       "<StreamSetup><Stream>RTP-Multicast</Stream></StreamSetup>"
                       "<ProfileToken>cam0_main</ProfileToken>"),
                 "admin", "secret", "nonce-unknown-04"),
         400,
         {"ter:InvalidArgVal", "ter:InvalidStreamSetup"}},
    };
    for (const auto &c : cases) {
        Answer a = Call(c.service, c.envelope);
        EXPECT_EQ(a.status, c.status) << c.envelope.substr(0, 200);
        EXPECT_EQ(Subcodes(a), c.subcodes) << a.body;
    }
}

TEST_F(OnvifService, TwoProfilesPerCameraAndTheirUris)
{
    // Numbers the nonces, nonce-profiles-0, nonce-profiles-1 and so on. The service would answer a
    // repeated one with a replay fault instead of the data.
    int n = 0;
    auto call = [&](const std::string &service, const std::string &body) {
        Answer a = Call(service, Request(body, "admin", "secret", "nonce-profiles-" + std::to_string(n++)));
        EXPECT_EQ(a.status, 200) << a.body;
        return a.body;
    };
    Xml profiles(call("media", Media("GetProfiles")));
    EXPECT_EQ(profiles.All("//trt:Profiles/@token"),
              (std::vector<std::string>{"cam0_main", "cam0_sub", "cam1_main", "cam1_sub"}));
    EXPECT_EQ(profiles.All("//trt:Profiles/tt:VideoEncoderConfiguration/tt:Resolution/tt:Width"),
              (std::vector<std::string>{"1280", "640", "1280", "640"}));
    EXPECT_EQ(profiles.All("//trt:Profiles/tt:VideoEncoderConfiguration/tt:Encoding"),
              (std::vector<std::string>{"H264", "H264", "H264", "H264"}));
    EXPECT_EQ(profiles.All("//trt:Profiles/tt:VideoSourceConfiguration/tt:SourceToken"),
              (std::vector<std::string>{"cam0", "cam0", "cam1", "cam1"}));

    for (const auto &[profile, uri] : {std::pair{"cam0_main", "rtsp://127.0.0.1:8554/cam0"},
                                       std::pair{"cam1_sub", "rtsp://127.0.0.1:8554/cam1/sub"}}) {
        const std::string token = std::string("<ProfileToken>") + profile + "</ProfileToken>";
        // The transport must not change the address: each of the four protocols gets the same RTSP
        // URI for a profile, which makes eight requests for the two profiles.
        for (const char *protocol : {"UDP", "TCP", "RTSP", "HTTP"}) {
            // Stream and Transport name the schema namespace themselves, since Media's default
            // namespace would otherwise cover them. ProfileToken comes after them and stays in the
            // media namespace.
            Xml x(call("media",
                       Media("GetStreamUri",
                             std::string("<StreamSetup><Stream "
                                         "xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</"
                                         "Stream><Transport xmlns=\"http://www.onvif.org/ver10/"
                                         "schema\"><Protocol>") +
                                 protocol + "</Protocol></Transport></StreamSetup>" + token)));
            EXPECT_EQ(x.One("//trt:MediaUri/tt:Uri"), uri);
        }
        EXPECT_EQ(Xml(call("media", Media("GetSnapshotUri", token))).One("//trt:MediaUri/tt:Uri"),
                  std::string("http://127.0.0.1:8080/") + std::string(profile).substr(0, 4) + ".jpg");
        EXPECT_EQ(Xml(call("media", Media("GetProfile", token))).One("//trt:Profile/@token"), profile);
    }
    Xml sources(call("media", Media("GetVideoSources")));
    EXPECT_EQ(sources.All("//trt:VideoSources/@token"), (std::vector<std::string>{"cam0", "cam1"}));
    // Asks for the options of the sub stream's encoder. Only its present size, 640x360, may be
    // offered, both for H.264 and for JPEG.
    Xml options(call(
        "media",
        Media("GetVideoEncoderConfigurationOptions", "<ConfigurationToken>cam0_sub_encoder</ConfigurationToken>")));
    EXPECT_EQ(options.All("//trt:Options/tt:H264/tt:ResolutionsAvailable/tt:Width"), std::vector<std::string>{"640"});
    EXPECT_EQ(options.All("//trt:Options/tt:JPEG/tt:ResolutionsAvailable/tt:Height"), std::vector<std::string>{"360"});
    // Encoder configurations exist per stream, two cameras with two streams each. Source
    // configurations, below, exist per camera, so main and sub share one.
    EXPECT_EQ(Xml(call("media", Media("GetVideoEncoderConfigurations"))).All("//trt:Configurations/@token").size(), 4u);
    EXPECT_EQ(Xml(call("media", Media("GetVideoSourceConfigurations"))).All("//trt:Configurations/@token"),
              (std::vector<std::string>{"cam0_source", "cam1_source"}));
}

TEST_F(OnvifService, DeviceAnswers)
{
    // Gives each request a nonce of its own, as in the profile test.
    int n = 0;
    auto call = [&](const std::string &body) {
        Answer a = Call("device", Request(body, "admin", "secret", "nonce-device-" + std::to_string(n++)));
        EXPECT_EQ(a.status, 200) << a.body;
        return a.body;
    };
    Xml info(call(Device("GetDeviceInformation")));
    EXPECT_EQ(info.One("//tds:FirmwareVersion"), "1.2.3");
    EXPECT_EQ(info.One("//tds:Model"), "zkcam-serve");
    Xml caps(call(Device("GetCapabilities", "<Category>All</Category>")));
    EXPECT_EQ(caps.One("//tt:Media/tt:XAddr"), "http://127.0.0.1:8080/onvif/media_service");
    EXPECT_EQ(caps.One("//tt:Device/tt:XAddr"), "http://127.0.0.1:8080/onvif/device_service");
    // With the category Media the Device part has to be left out altogether; the request for All
    // just before shows that it is there otherwise.
    Xml media_only(call(Device("GetCapabilities", "<Category>Media</Category>")));
    EXPECT_EQ(media_only.All("//tt:Device").size(), 0u);
    Xml services(call(Device("GetServices", "<IncludeCapability>false</IncludeCapability>")));
    EXPECT_EQ(
        services.All("//tds:Service/tds:Namespace"),
        (std::vector<std::string>{"http://www.onvif.org/ver10/device/wsdl", "http://www.onvif.org/ver10/media/wsdl"}));
    Xml scopes(call(Device("GetScopes")));
    auto items = scopes.All("//tds:Scopes/tt:ScopeItem");
    // Looks for one entry and leaves the others open, so a further scope does not break the test.
    EXPECT_NE(std::find(items.begin(), items.end(), "onvif://www.onvif.org/Profile/Streaming"), items.end());
    EXPECT_EQ(Xml(call(Device("GetHostname"))).One("//tt:Name"), "box");
    EXPECT_EQ(Xml(call(Device("GetNetworkInterfaces"))).One("//tt:Manual/tt:Address"), "127.0.0.1");
}

TEST(OnvifDiscovery, ProbeAndMatch)
{
    Identity id;
    id.uuid = NameUuid("box");
    const auto scopes = Scopes(id);
    // The types are qualified names inside text, so the prefixes dn, tds and x have to be declared
    // on the envelope for the reader to resolve them. x stands for a namespace that is not
    // ONVIF's.
    auto probe = [](const std::string &types, const std::string &scope_list) {
        return "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
               "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:x=\"urn:other\"><Header><wsa:MessageID "
               "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">urn:uuid:1234</wsa:MessageID>"
               "</Header><Body><Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><Types>" +
            types + "</Types><Scopes>" + scope_list + "</Scopes></Probe></Body></Envelope>";
    };
    const struct {
        std::string types, scopes;
        bool matches;
    } cases[] = {
        {"dn:NetworkVideoTransmitter", "", true},
        {"", "", true},
        {"tds:Device dn:NetworkVideoTransmitter", "onvif://www.onvif.org/Profile/Streaming", true},
        {"", "onvif://www.onvif.org/Profile", true},
        {"", "onvif://www.onvif.org/Prof", false},
        {"x:Printer", "", false},
        {"dn:NetworkVideoTransmitter", "onvif://www.onvif.org/Profile/T", false},
    };
    for (const auto &c : cases) {
        discovery::Probe p;
        // The empty string means that the text was a readable probe, not that the device matches;
        // that is in p.matches. A message without a probe in it gets a reason instead, as the two
        // checks after the loop show.
        ASSERT_EQ(discovery::ReadProbe(probe(c.types, c.scopes), scopes, p), "");
        EXPECT_EQ(p.matches, c.matches) << c.types << " | " << c.scopes;
        EXPECT_EQ(p.message_id, "urn:uuid:1234");
    }
    discovery::Probe p;
    EXPECT_NE(discovery::ReadProbe(Request(Device("GetHostname")), scopes, p), "");
    EXPECT_NE(discovery::ReadProbe(std::string(9000, ' '), scopes, p), "");

    Xml match(discovery::ProbeMatches(id, "http://10.0.0.2:8080/onvif/device_service", "urn:uuid:1234", 7));
    ASSERT_TRUE(match.ok());
    // The answer repeats the probe's message ID, which is how a client that has several probes
    // under way tells them apart.
    EXPECT_EQ(match.One("//a:RelatesTo"), "urn:uuid:1234");
    EXPECT_EQ(match.One("//d:ProbeMatch/a:EndpointReference/a:Address"), id.uuid);
    EXPECT_EQ(match.One("//d:ProbeMatch/d:XAddrs"), "http://10.0.0.2:8080/onvif/device_service");
    EXPECT_NE(match.One("//d:ProbeMatch/d:Scopes").find("onvif://www.onvif.org/Profile/Streaming"), std::string::npos);
    Xml hello(discovery::Hello(id, "http://10.0.0.2:8080/onvif/device_service", 1));
    // Match, Hello and Bye have to name the same endpoint: a client knows the device again by this
    // UUID, even when its network address has changed.
    EXPECT_EQ(hello.One("//d:Hello/a:EndpointReference/a:Address"), id.uuid);
    EXPECT_EQ(hello.One("//a:Action"), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello");
    Xml bye(discovery::Bye(id, 2));
    EXPECT_EQ(bye.One("//d:Bye/a:EndpointReference/a:Address"), id.uuid);
    // The same name makes the same endpoint on every run; new ones differ.
    EXPECT_EQ(NameUuid("box"), id.uuid);
    EXPECT_NE(NewUuid(), NewUuid());
}
