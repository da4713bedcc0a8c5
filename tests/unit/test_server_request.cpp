/*
 * Runs UpdateServerRequest, HTTPRequest and HTTPResponse against sim/update_server.py, started per
 * test by SimProcess on a loopback port. CatalogueTest writes a catalogue of one module with two
 * builds and a fingerprint entry, pointing at a bird file made by sim/birdfile.py, and reads the
 * raw query and client port of each request back from the record file the simulator writes. Other
 * tests serve one fixed body, inject faults, stall or trickle the answer, or switch to TLS with a
 * generated certificate, then check what each call returns and leaves in its outputs. libcurl is
 * set up once for the program by a global environment.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "server/Base64.h"
#include "server/HTTPConnectionCache.h"
#include "server/HTTPResponse.h"
#include "server/UpdateServerRequest.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/SimProcess.h"
#include "tests/unit/support/SkipOrFail.h"

namespace {

using cvtest::operator<<;

class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The tests talk to loopback only: never through a proxy from the environment.
        setenv("no_proxy", "*", 1);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void TearDown() override { curl_global_cleanup(); }
};

// Registering from a namespace-scope initialiser hands the environment to gtest, which runs its
// SetUp before the first test and TearDown after the last.
[[maybe_unused]] ::testing::Environment* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Queries show it as eight uppercase hex digits, 0001A2B3; the fingerprint entry writes it as
// 1a2b3.
constexpr uint32_t kSerial = 0x0001A2B3;

// A missing file reads as an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Url(const SimProcess& sim, const char* scheme = "http")
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(sim.port()) + "/cgi/u";
}

/* A store-like catalogue: module 0001A2B3 with two builds and a fingerprint entry. */
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bird = dir.file("12345.bird");
        ASSERT_TRUE(RunPython({SourceRoot() + "/sim/birdfile.py", "--kind", "generic", "--out", bird}));
        // Both builds point at the same generated file; the fingerprint entry's build 0x3039 is
        // 12345, the current build.
        WriteAll(dir.file("catalogue.json"),
                 R"({"modules": {"0001A2B3": {"current": "12345", "firmware": "F", "jwt": "aaa.bbb.ccc",
                       "builds": {"12345": {"version": "2.10.3", "bird": ")" +
                     bird + R"("}, "9": {"version": "2.9.0", "bird": ")" + bird + R"("}}}},
                     "fingerprints": {"00000001 00000002 00000003 DEADBEEF": {"serial": "1a2b3", "build": "0x3039"}}})");
    }

    std::vector<std::string> RecordedRequests()
    {
        std::vector<std::string> raw;
        std::istringstream in(ReadAll(dir.file("record.jsonl")));
        for (std::string line; std::getline(in, line);) {
            // The key with its opening quote takes 8 characters, so the path starts at at + 8 and
            // runs to the next quote.
            size_t at = line.find("\"raw\": \"");
            raw.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
        }
        return raw;
    }

    /* The client port of each recorded request: one per connection. */
    std::vector<int> RecordedPeers()
    {
        // "peer": and its space also take 8 characters; atoi reads the port after them.
        std::vector<int> peers;
        std::istringstream in(ReadAll(dir.file("record.jsonl")));
        for (std::string line; std::getline(in, line);)
            peers.push_back(std::atoi(line.c_str() + line.find("\"peer\": ") + 8));
        return peers;
    }

    TempDir dir;
    std::string bird;
};

TEST_F(CatalogueTest, EachRequestSendsItsExactQuery)
{
    SimProcess sim("sim/update_server.py",
                   {"--catalogue", dir.file("catalogue.json"), "--record", dir.file("record.jsonl")});
    ASSERT_NE(sim.port(), 0);
    std::string url = Url(sim), a, b;
    std::map<std::string, std::string> builds;
    const uint32_t fingerprint[4] = {1, 2, 3, 0xDEADBEEF};
    uint32_t s = 0, bld = 0;
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, a, b, url.c_str()));
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "F", "12345", a, url.c_str(), false));
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url.c_str()));
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &s, &bld, url.c_str()));
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, a, url.c_str()));
    // Each recorded query lists its parameters in key order, each followed by &; the fingerprint
    // words go out as eight hex digits joined by spaces, encoded as %20.
    EXPECT_EQ(RecordedRequests(), (std::vector<std::string>{
                                      "/cgi/u?op=hi&rv=2&",
                                      "/cgi/u?op=qu&sn=0001A2B3&",
                                      "/cgi/u?bld=12345&fw=F&no_cal=false&op=bird&sn=0001A2B3&",
                                      "/cgi/u?op=builds&sn=0001A2B3&",
                                      "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%20DEADBEEF&op=fix&",
                                      "/cgi/u?json=false&op=ent_jwt&sn=0001A2B3&",
                                  }));
}

TEST_F(CatalogueTest, RequestsKeepTheirConnectionOnlyWhileACacheLives)
{
    // The cut fault hits only the bird operation, so the pings around it still succeed.
    SimProcess sim("sim/update_server.py", {"--catalogue", dir.file("catalogue.json"), "--record",
                                            dir.file("record.jsonl"), "--fault", "cut", "--fault-op", "bird"});
    ASSERT_NE(sim.port(), 0);
    std::string url = Url(sim), text;
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
    {
        HTTPConnectionCache cache;
        EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
        std::thread([&] { EXPECT_TRUE(UpdateServerRequest::ping(url.c_str())); }).join();
        // The server hangs up in the middle of this one: the next request needs a new connection.
        EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "F", "12345", text, url.c_str(), false));
        EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
        EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
    }
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
    // Eight requests in order: two pings without a cache, two under it (the second from another
    // thread), the cut bird request, two pings, and one after the cache ends.
    std::vector<int> p = RecordedPeers();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_NE(p[0], p[1]) << "without a cache, each request connects afresh";
    EXPECT_EQ(std::vector<int>(p.begin() + 3, p.begin() + 5), std::vector<int>(2, p[2]))
        << "with a cache, requests from any thread keep the connection";
    EXPECT_NE(p[5], p[4]) << "a connection the server hung up is not used again";
    EXPECT_EQ(p[6], p[5]);
    EXPECT_NE(p[7], p[6]) << "the cache's connections end with it";
}

TEST_F(CatalogueTest, AnswersCarryTheCatalogue)
{
    SimProcess sim("sim/update_server.py", {"--catalogue", dir.file("catalogue.json")});
    std::string url = Url(sim), build, firmware, text, token;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, firmware, url.c_str()));
    EXPECT_EQ(build, "12345");
    EXPECT_EQ(firmware, "F");

    // The bird text arrives as base64; decoding it must give the generated file byte for byte.
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, firmware.c_str(), build.c_str(), text, url.c_str(), false));
    size_t n = 0;
    auto bytes = base64_decode(text.data(), text.size(), &n);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes.get(), n), ReadAll(bird));

    std::map<std::string, std::string> builds;
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url.c_str()));
    EXPECT_EQ(builds, (std::map<std::string, std::string>{{"12345", "2.10.3"}, {"9", "2.9.0"}}));

    const uint32_t fingerprint[4] = {1, 2, 3, 0xDEADBEEF};
    uint32_t serial = 0, recoveryBuild = 0;
    // The serial 1a2b3 comes back as 0x1A2B3 and the build 0x3039 as 12345.
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &recoveryBuild, url.c_str()));
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(recoveryBuild, 12345u);

    ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, url.c_str()));
    EXPECT_EQ(token, "aaa.bbb.ccc");
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x12345678, build, firmware, url.c_str())) << "unknown module";
}

/* Every request answered with one fixed body; the check runs operations against it. */
struct Shape {
    const char* name;
    std::string body;
    std::function<void(const char* url)> check;
};

// For pings the first line only has to begin with lowercase ok: okay passes, while OK, an empty
// body and a body led by a NUL byte fail.
const Shape kShapes[] = {
    {"EmptyLinesSkipped", "ok\n\n12345\nF\n",
     [](const char* url) {
         std::string b, f;
         // Blank lines after ok are skipped before the build and firmware lines.
         EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, b, f, url));
         EXPECT_EQ(b, "12345");
         EXPECT_EQ(f, "F");
     }},
    {"OkFollowedByLettersSucceeds", "okay\n", [](const char* url) { EXPECT_TRUE(UpdateServerRequest::ping(url)); }},
    {"CapitalOkFails", "OK\n", [](const char* url) { EXPECT_FALSE(UpdateServerRequest::ping(url)); }},
    {"EmptyBodyFails", "", [](const char* url) { EXPECT_FALSE(UpdateServerRequest::ping(url)); }},
    {"BinaryBodyFails", std::string("\0\xff\n\x80ok\n", 7),
     [](const char* url) { EXPECT_FALSE(UpdateServerRequest::ping(url)); }},
    {"CrLfKeptOnBuildCutOnFirmware", "ok\r\n12345\r\nF\r\n",
     [](const char* url) {
         std::string b, f;
         EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, b, f, url));
         // The build line keeps its carriage return and the firmware line loses it.
         EXPECT_EQ(b, "12345\r");
         EXPECT_EQ(f, "F");
     }},
    {"MissingLinesLeaveOutputs", "ok\n",
     [](const char* url) {
         // Outputs start as old, 7 and 8 so an untouched one shows: with only ok, QueryBuild and
         // GetRecoveryInfo succeed and leave them, GetBuild succeeds with empty text, and
         // GetDeviceJWT fails.
         std::string b = "old", f = "old", text = "old";
         uint32_t s = 7, bld = 8;
         const uint32_t fp[4] = {};
         EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, b, f, url));
         EXPECT_EQ(b + f, "oldold");
         EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &s, &bld, url));
         EXPECT_EQ(s + bld, 15u);
         EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "F", "1", text, url, false));
         EXPECT_EQ(text, "");
         EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, text, url));
     }},
    {"BirdLineLosesItsCr", "ok\r\nZm9v\r\n",
     [](const char* url) {
         std::string text;
         EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "F", "1", text, url, true));
         EXPECT_EQ(text, "Zm9v");
     }},
    {"BirdLineOfBlanksOnlyIsEmpty", "ok\n\n\n\t",
     [](const char* url) {
         std::string text = "old";
         // Tabs and blank lines alone still overwrite text, with an empty string.
         EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "F", "1", text, url, true));
         EXPECT_EQ(text, "");
     }},
    {"BuildListLines", "ok\n12345;2.10.3\n12400;2.11.0\r\n12401\n12345;9.9.9\nab\n",
     [](const char* url) {
         // stale goes, so the map is replaced; a trailing CR is cut from the version, a line
         // without ; gets an empty version, a repeated build keeps its first version, and ab is
         // dropped.
         std::map<std::string, std::string> builds{{"stale", "x"}};
         EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url));
         EXPECT_EQ(builds,
                   (std::map<std::string, std::string>{{"12345", "2.10.3"}, {"12400", "2.11.0"}, {"12401", ""}}));
     }},
    {"RecoveryBuildInCNotation", "ok\n1a2b3\n012\n",
     [](const char* url) {
         const uint32_t fp[4] = {};
         uint32_t s = 0, b = 0;
         // 1a2b3 is read as hex and gives kSerial; 012, with its leading zero, is read as octal
         // and gives 10.
         EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &s, &b, url));
         EXPECT_EQ(s, kSerial);
         EXPECT_EQ(b, 10u);
     }},
    {"TokenWithCrAndExtraDot", "ok\naa.bb.cc.dd\r\n",
     [](const char* url) {
         std::string t;
         // The trailing CR is dropped and a fourth part is accepted.
         EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, t, url));
         EXPECT_EQ(t, "aa.bb.cc.dd");
     }},
    {"TokenWithOneDotFails", "ok\naaaa.bbbb\n",
     [](const char* url) {
         std::string t = "keep";
         // A token with one dot is refused and t keeps its old value.
         EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, t, url));
         EXPECT_EQ(t, "keep");
     }},
    {"TokenWithShortPartFails", "ok\naa.b.cc\n",
     [](const char* url) {
         std::string t;
         // A one-character part fails even with three parts, while the two-character parts above
         // pass.
         EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, t, url));
     }},
};

class ReplyShapeTest : public ::testing::TestWithParam<Shape> {};

TEST_P(ReplyShapeTest, ParsesWithinTheBody)
{
    TempDir dir;
    // The simulator answers every request with this body, whatever the operation.
    WriteAll(dir.file("reply"), GetParam().body);
    SimProcess sim("sim/update_server.py", {"--reply-file", dir.file("reply")});
    ASSERT_NE(sim.port(), 0);
    GetParam().check(Url(sim).c_str());
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyShapeTest, ::testing::ValuesIn(kShapes), cvtest::CaseName());

struct Fault {
    const char* name;
    const char* fault;
};

// A 500 status, a first line other than ok, garbage, an empty body and an oversized body must each
// fail the request.
const Fault kFaults[] = {
    {"Status500", "status500"}, {"FirstLineNotOk", "not-ok"}, {"Garbage", "garbage"},
    {"Empty", "empty"},         {"HugeBody", "huge"},
};

class ServerFaultTest : public CatalogueTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(ServerFaultTest, FailsTheRequest)
{
    SimProcess sim("sim/update_server.py", {"--catalogue", dir.file("catalogue.json"), "--fault", GetParam().fault});
    ASSERT_NE(sim.port(), 0);
    std::string url = Url(sim), b = "old", f = "old";
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, b, f, url.c_str()));
    // A failed query leaves both outputs as they were.
    EXPECT_EQ(b + f, "oldold");
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerFaultTest, ::testing::ValuesIn(kFaults), cvtest::CaseName());

TEST_F(CatalogueTest, TruncatedBirdTextDoesNotDecode)
{
    SimProcess sim("sim/update_server.py", {"--catalogue", dir.file("catalogue.json"), "--fault", "truncated-base64"});
    std::string url = Url(sim), text;
    // GetBuild succeeds on the cut text, so only the decode catches it.
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "F", "12345", text, url.c_str(), false));
    size_t n = 0;
    EXPECT_FALSE(base64_decode(text.data(), text.size(), &n));
}

TEST_F(CatalogueTest, SilentServerTimesOut)
{
    // The silent server would hold the request for 60 s, far beyond the one-second stall limit.
    SimProcess sim("sim/update_server.py", {"--fault", "silent", "--delay", "60"});
    ASSERT_NE(sim.port(), 0);
    HTTPOptions quick;
    quick.stallSeconds = 1;
    auto start = std::chrono::steady_clock::now();
    try {
        // GET reports the stall by throwing a runtime_error whose text holds Timeout; ping turns
        // the same failure into false.
        HTTPRequest::GET(Url(sim).c_str(), {{"op", "hi"}}, quick);
        ADD_FAILURE() << "a silent server must fail the request";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(UpdateServerRequest::ping(Url(sim).c_str(), quick));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A server that sends a byte now and then never stalls, and would hold the request for
// hours: too slow counts as stalled.
TEST_F(CatalogueTest, TricklingServerFailsTheRequest)
{
    SimProcess sim("sim/update_server.py",
                   {"--catalogue", dir.file("catalogue.json"), "--fault", "trickle", "--delay", "0.05"});
    ASSERT_NE(sim.port(), 0);
    HTTPOptions quick;
    // With a 0.05 s delay in the trickle and a two-second stall limit, the request must still fail
    // in under 10 s.
    quick.stallSeconds = 2;
    std::string text;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "F", "12345", text, Url(sim).c_str(), false, quick));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Whole pages of [data, data + length) that are mapped in.
size_t ResidentPages(const char* data, size_t length)
{
    // Rounds data up to the next page start and counts whole pages to the end; mincore sets bit 0
    // for each resident page. With 4096-byte pages, data at 0x1010 and length 0x3000: first is
    // 0x2000 and (0x4010 - 0x2000) / 4096 gives 2. A failing mincore counts as none.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    size_t pages = (reinterpret_cast<uintptr_t>(data) + length - first) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(reinterpret_cast<void*>(first), pages * page, resident.data()) != 0)
        return 0;
    return static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

// A bird file of a megabyte must not fault its buffer in page by page: after the reserve,
// every whole page of the buffer is already there. A length the server only announces
// commits 16 MiB of it, not all (a huge page may round that up).
TEST(HTTPResponseTest, ALargeBodyIsMappedInWhenReserved)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One probe page tests MADV_POPULATE_WRITE; without it the checks below cannot pass.
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    bool supported = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    if (!supported)
        SKIP_OR_FAIL("this kernel cannot populate pages on request");

    HTTPResponse megabyte;
    megabyte.reserve(1 << 20);
    // One page short of the megabyte is allowed, since rounding the start up can lose a partial
    // page: 255 of 256 with 4096-byte pages.
    EXPECT_GE(ResidentPages(megabyte.get_response(), 1 << 20), (1u << 20) / page - 1);

    HTTPResponse announced;
    announced.reserve(64u << 20);
    size_t resident = ResidentPages(announced.get_response(), 64u << 20);
    // With 4096-byte pages, a 64 MiB reserve must leave between 4095 and 8191 pages resident.
    EXPECT_GE(resident, (16u << 20) / page - 1);
    EXPECT_LT(resident, (32u << 20) / page);
}

TEST(ServerRequest, UnreachableServerFails)
{
    // Port 9 (discard) is not served on loopback here.
    EXPECT_FALSE(UpdateServerRequest::ping("http://127.0.0.1:9/cgi/u"));
}

TEST(ServerRequest, HttpsVerifiesTheCertificate)
{
    TempDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    SimProcess sim("sim/update_server.py", {"--cert", cert, "--key", key});
    ASSERT_NE(sim.port(), 0);
    std::string url = Url(sim, "https");
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str())) << "a self-signed certificate must be refused";
    HTTPOptions trusting;
    // trusting keeps cert's pointer, so cert must outlive it; both last to the end of the test.
    trusting.caFile = cert.c_str();
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str(), trusting)) << "the same server, trusted, must answer";
    HTTPConnectionCache cache;
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str(), trusting));
    // Under the cache, a connection opened with the trusting options is not handed to a request
    // with default verification, which fails.
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str())) << "a connection kept from a trusting request is not reused";
}

TEST(ServerRequest, SortsNewestVersionFirstAndUnparsableLast)
{
    std::map<std::string, std::string> builds{{"1", "1.2.3"},   {"2", "1.10.0"}, {"3", "2.0.0"}, {"4", "x.y"},
                                              {"5", "1.256.0"}, {"6", "1.0.0"},  {"7", "1.a.0"}, {"8", "1.9.9"}};
    std::vector<std::string> order;
    // Versions compare part by part as numbers, newest first: 1.10.0 sorts above 1.9.9, which text
    // order would reverse.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        order.push_back(build);
    // 1.256.0 counts as 1.0.0 and ties keep map order; 4 and 7 do not parse.
    EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "8", "1", "5", "6", "4", "7"}));
}

} // namespace
