// The update tests' world: a sandboxed profile, the build's key swapped for a test key pair that
// signs with OpenSSL, manifests written as signed envelopes into folders a local fake server
// serves (one folder per history server), and the update module's seams cleared around each test.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "app/published/published_fixture.hpp"
#include "fakes/files.hpp"
#include "fakes/http_fake.hpp"
#include "log/log.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace pelorin::testing_update {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The envelope of `body` (its exact bytes) signed by `by`.
inline std::string envelope(const std::string& body, const testing_published::Signer& by) {
  return json::dump_line(json::Object{{"signed", base64(body)}, {"sig", testing_published::hex(by.sign(body))}});
}

// A body with a version, a publication time and whatever else the case adds.
inline std::string body(const std::string& version, int64_t released = 100, json::Object more = {}) {
  json::Object b{{"version", version}, {"released", released}, {"notes", "n"}, {"notes_fa", "ن"}};
  for (auto& [k, v] : more) b.set(k, v);
  return json::dump_line(b);
}

inline paths::MirrorEntry entry(std::string id, std::string url) { return {id, id, std::move(url)}; }

class UpdateWorld : public testing_published::PublishedWorld {
 protected:
  testing_published::Signer key = testing_published::Signer::from_number(7);
  testing_published::Signer stranger = testing_published::Signer::from_number(8);
  std::string served;  // the fake server's root: one folder per history server

  void SetUp() override {
    PublishedWorld::SetUp();
    ed25519::_set_keys(key.pub_hex(), "", "");
    served = top + "/served";
    std::filesystem::create_directories(served);
    update::_set_release_host(std::string("releases.example"));
    update::_set_servers(nullptr);
    update::_set_early(nullptr);
    update::_set_now(nullptr);
    update::_set_look_deadline(0);
    update::_set_here(std::nullopt);
    update::_set_download_dirs({});
  }
  void TearDown() override {
    update::_set_release_host(std::nullopt);
    update::_set_servers(nullptr);
    update::_set_early(nullptr);
    update::_set_now(nullptr);
    update::_set_look_deadline(0);
    update::_set_here(std::nullopt);
    update::_set_download_dirs({});
    PublishedWorld::TearDown();
  }

  fakes::HttpFake& fake() {
    if (!fake_) fake_ = std::make_unique<fakes::HttpFake>(fakes::HttpFake::Options{.root = served});
    return *fake_;
  }
  // The address of history server `id` on the fake (its folder under the root).
  std::string server(const std::string& id) {
    std::filesystem::create_directories(served + "/" + id);
    return fake().url("/file/" + id);
  }
  // Puts `bytes` as file `name` of server `id`.
  void publish(const std::string& id, const std::string& name, const std::string& bytes) {
    fakes::spit(served + "/" + id + "/" + name, bytes);
  }
  void sign_and_publish(const std::string& id, const std::string& name, const std::string& b) {
    publish(id, name, envelope(b, key));
  }
  // An address where nothing listens.
  static std::string nobody() { return "http://127.0.0.1:" + std::to_string(fakes::free_port()) + "/x"; }

  void use(std::vector<paths::MirrorEntry> list) {
    update::_set_servers([list] { return list; });
  }

  // The warnings the update wrote to the log.
  std::vector<json::Object> update_warnings() {
    std::vector<json::Object> out;
    for (const json::Value& row : log::tail(400))
      if (row.is_object() && row.get("area") && row.get("area")->string_or("") == "update" &&
          row.get("lvl")->string_or("") == "warn")
        out.push_back(row.as_object());
    return out;
  }

 private:
  std::unique_ptr<fakes::HttpFake> fake_;
};

}  // namespace pelorin::testing_update
