/*
 * Checks which TLS servers a certs::Context accepts, by making real HTTPS requests through curl to
 * servers on the local machine. The fixture writes the roots of two test authorities to PEM files,
 * one standing for the shipped list and one for the system's, and leaves a third authority out of
 * both. A test builds a context from those paths, starts a server with a certificate from one
 * authority and calls get(), which applies the context to a curl handle and returns curl's result.
 * The last tests turn to the shared context and the real shipped list instead.
 */
#include "settings/certs.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <thread>

#include "fakes/tls.hpp"
#include "sandbox.hpp"

using namespace pelorin;
using sandbox::slurp;
using sandbox::spit;

namespace {

class Certs : public sandbox::Sandbox {
 protected:
  // "Shipped" roots and "system" roots of our own, and one root in neither.
  fakes::Authority shipped{"Pelorin Test Shipped Root"}, company{"Pelorin Test Company Proxy Root"},
      stranger{"Pelorin Test Unknown Root"};
  std::string bundle, system;

  void SetUp() override {
    // Has to come first, because it creates the temporary folder that the paths below are built
    // from.
    Sandbox::SetUp();
    bundle = top + "/cacert.pem";
    system = top + "/system.pem";
    spit(bundle, shipped.pem());
    spit(system, company.pem());
  }

  // GET https://<host>:<port>/ through `ctx`; the curl code.
  CURLcode get(const certs::Context& ctx, const std::string& host, int port) {
    CURL* c = curl_easy_init();
    std::string url = "https://" + host + ":" + std::to_string(port) + "/";
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    std::string body;
    // The plus turns the lambda into a plain function pointer, which a variadic function such as
    // curl_easy_setopt needs. Returning anything other than the size received would make curl
    // abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    certs::apply(c, ctx);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
      EXPECT_EQ(body, "ok");
    }
    // curl does not copy this list, so it is freed only after the transfer has ended.
    curl_slist_free_all(resolve);
    curl_easy_cleanup(c);
    return rc;
  }
};

}  // namespace

TEST_F(Certs, TheUnionOfShippedAndSystemRootsVerifiesAndNothingElse) {
  // The three paths are the system's file, the system's folder of hashed roots and the shipped
  // bundle.
  certs::Context ctx({system, "", bundle});
  struct Case {
    const char* name;
    const fakes::Authority& issuer;
    const char* cert_for;
    bool verifies;
  };
  // The last row has a trusted root but the wrong host name, so it shows that the name check is
  // still on. Both kinds of refusal give the same curl code.
  const Case cases[] = {
      {"a chain that ends at a shipped root", shipped, "localhost", true},
      {"a chain that ends at a company proxy's root in the system store", company, "localhost", true},
      {"a root in neither list", stranger, "localhost", false},
      {"a trusted root but a certificate for another host", shipped, "other.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TlsServer server(c.issuer.issue({c.cert_for}));
    CURLcode rc = get(ctx, "localhost", server.port());
    EXPECT_EQ(rc, c.verifies ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(rc);
  }
  // One root from each file; the unknown authority met in the loop was not added.
  EXPECT_EQ(ctx.roots(), 2);
}

TEST_F(Certs, EachListAloneBreaksTheOthersServers) {
  fakes::TlsServer behind_proxy(company.issue({"localhost"}));
  fakes::TlsServer ours(shipped.issue({"localhost"}));
  certs::Context shipped_only({"", "", bundle});
  certs::Context system_only({system, "", ""});
  EXPECT_EQ(get(shipped_only, "localhost", behind_proxy.port()), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(get(system_only, "localhost", ours.port()), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(Certs, AMissingOrDamagedBundleLeavesTheSystemRoots) {
  fakes::TlsServer server(company.issue({"localhost"}));
  for (const std::string& b : {top + "/gone.pem", top + "/damaged.pem"}) {
    SCOPED_TRACE(b);
    spit(top + "/damaged.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    certs::Context ctx({system, "", b});
    EXPECT_EQ(get(ctx, "localhost", server.port()), CURLE_OK);
    // "bundled" stays true although the file gave nothing, so it reflects the path that was passed
    // in. The count is what shows the loss: only the system root is left.
    EXPECT_EQ(json::Value(certs::describe(ctx)), json::parse(R"({"bundled": true, "roots": 1})"));
  }
  certs::Context none({system, "", ""});
  EXPECT_EQ(json::Value(certs::describe(none)), json::parse(R"({"bundled": false, "roots": 1})"));
}

TEST_F(Certs, TheSystemFolderOfHashedRootsIsAskedToo) {
  const std::string dir = top + "/certs";
  std::filesystem::create_directories(dir);
  // A hashed folder names each root by its subject hash.
  const std::string pem = company.pem();
  // The buffer is read in place and not copied, so pem must live until the BIO is freed.
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  char name[32];
  // OpenSSL looks for a root in such a folder under its subject hash as eight hex digits, followed
  // by a dot and a number that tells equal hashes apart. The first one is .0.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  BIO_free(b);
  spit(dir + "/" + name, company.pem());
  certs::Context ctx({"", dir, ""});
  fakes::TlsServer server(company.issue({"localhost"}));
  EXPECT_EQ(get(ctx, "localhost", server.port()), CURLE_OK);
}

TEST_F(Certs, TheOneContextIsMadeOnceForEveryThread) {
  std::vector<const certs::Context*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the joins come before the
  // slots are read.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[size_t(i)] = &certs::context(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &certs::context());
  auto d = certs::describe();
  EXPECT_TRUE(d.find("bundled")->as_bool());
  // The shipped list alone holds over a hundred roots.
  EXPECT_GT(d.find("roots")->as_int(), 100);
}

TEST_F(Certs, TheShippedListIsTheMozillaSetBesideTheBuild) {
  EXPECT_EQ(certs::_bundle_path(), std::string(PELORIN_BINARY_DIR) + "/cacert.pem");
  const std::string pem = slurp(certs::_bundle_path());
  size_t count = 0;
  // The step past each match keeps the search from finding the same marker again.
  for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++count;
  size_t crts = 0;
  for (auto& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla"))
    crts += e.path().extension() == ".crt";
  // One marker is expected for each .crt file, so this test needs the system's certificate package
  // in place.
  EXPECT_EQ(count, crts);
  // The root the maker's servers chain to.
  EXPECT_NE(pem.find("# ISRG Root X2"), std::string::npos);
  EXPECT_GT(pem.size(), 150000u);
}

TEST_F(Certs, TheInstalledProgramFindsItsListUnderShare) {
  // The list is found relative to the program's folder: one level up from bin, then share/pelorin.
  // The installed tree can therefore be moved as a whole.
  EXPECT_EQ(certs::_bundle_path_for(true, "/opt/pelorin/bin"), "/opt/pelorin/share/pelorin/cacert.pem");
  EXPECT_EQ(certs::_bundle_path_for(true, ""), "");
}
