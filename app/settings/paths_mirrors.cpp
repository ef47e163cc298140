// The history servers: the known list, the explicit choice, the order to try them.
#include <algorithm>
#include <mutex>

#include "core/errors.hpp"
#include "published/_key.hpp"
#include "published/endpoints.hpp"
#include "settings/paths.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::paths {
namespace {

struct Baked {
  std::mutex m;
  bool set = false;
  std::vector<MirrorEntry> rows;
  std::string mirror;
};
// Allocated once and never freed, so code that still runs while statics are destroyed at exit can
// use it.
Baked& baked_seam() {
  static Baked& b = *new Baked;
  return b;
}

// White space goes first, or a trailing blank would shield the slashes: "host/x// " becomes
// "host/x". A text of slashes alone becomes empty.
std::string tidy(std::string_view url) {
  std::string s = _strip(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A missing value or JSON null gives an empty text. A value of another type is written out as
// JSON, so an entry whose id is a number is still usable.
std::string text_of(const json::Value* v) {
  if (!v || v->is_null()) return {};
  return v->is_string() ? v->as_string() : json::dump_line(*v);
}

}  // namespace

json::Object MirrorEntry::to_json() const { return json::Object{{"id", id}, {"name", name}, {"url", url}}; }

json::Array mirrors_json(const std::vector<MirrorEntry>& list) {
  json::Array out;
  for (const auto& m : list) out.push_back(m.to_json());
  return out;
}

// Both values change under one lock, so baked_mirrors() never pairs the rows of one call with the
// fallback of another.
void _set_baked(std::vector<MirrorEntry> rows, std::string mirror) {
  std::lock_guard hold(baked_seam().m);
  baked_seam().set = true;
  baked_seam().rows = std::move(rows);
  baked_seam().mirror = std::move(mirror);
}

// Lowering the flag is enough: the old rows stay in memory but are not read until the next
// _set_baked, which replaces them.
void _reset_baked() {
  std::lock_guard hold(baked_seam().m);
  baked_seam().set = false;
}

std::vector<MirrorEntry> baked_mirrors() {
  std::vector<MirrorEntry> rows;
  std::string fallback;
  {
    std::lock_guard hold(baked_seam().m);
    if (baked_seam().set) {
      rows = baked_seam().rows;
      fallback = baked_seam().mirror;
    } else {
      for (const auto& r : _key::MIRRORS()) rows.push_back({std::string(r.id), std::string(r.name), std::string(r.url)});
      fallback = std::string(_key::MIRROR());
    }
  }
  std::vector<MirrorEntry> out;
  // Rows without an address are dropped before the fallback is considered, so a table of nothing
  // but blank rows still yields the fallback entry.
  for (auto& r : rows)
    if (!r.url.empty()) out.push_back({r.id, r.name, without_trailing_slashes(r.url)});
  if (out.empty() && !fallback.empty()) out.push_back({"main", "History server", without_trailing_slashes(fallback)});
  return out;
}

// Builds the list in order of precedence: the address typed by hand, the held server list, then
// the compiled-in rows. The first entry with a given address wins. If the typed address equals a
// compiled-in one, it stays as "custom" and the compiled-in id is absent from the result.
std::vector<MirrorEntry> mirrors() {
  std::vector<MirrorEntry> out;
  std::vector<std::string> seen;
  // Addresses are compared after tidying but with case kept, so "host/x/" and "host/x" are one
  // server while "Host/x" is another. An empty address adds nothing.
  auto add = [&](std::string id, std::string name, std::string_view url) {
    std::string u = tidy(url);
    if (u.empty() || std::find(seen.begin(), seen.end(), u) != seen.end()) return;
    seen.push_back(u);
    out.push_back({std::move(id), std::move(name), std::move(u)});
  };
  add("custom", "Typed in by hand", _text("mirror"));
  // A failure in the held list costs only its remaining entries; the compiled-in rows are still
  // added below.
  try {
    if (auto held = endpoints::cached()) {
      const json::Value* servers = held->find("servers");
      if (servers && servers->is_array()) {
        for (const auto& e : servers->as_array()) {
          // An entry we cannot use ends the held list's part; what came before stays.
          if (!e.is_object()) break;
          const json::Value* url = e.get("url");
          if (url && !url->is_null() && !url->is_string()) break;
          // A missing or null address arrives here as an empty text, so add() skips that entry and
          // the loop goes on.
          add(text_of(e.get("id")), text_of(e.get("name")), url && url->is_string() ? url->as_string() : "");
        }
      }
    }
  } catch (...) {
  }
  for (auto& m : baked_mirrors()) add(m.id, m.name, m.url);
  return out;
}

std::string mirror_choice() {
  std::string c = _text("mirror_choice", "auto");
  return c.empty() ? "auto" : c;
}

std::string set_mirror_choice(const std::string& entry_id) {
  std::string id = _strip(entry_id);
  if (id.empty()) id = "auto";
  // The id must be in the list as it stands now, otherwise the refusal leaves before anything is
  // saved. "auto" needs no entry.
  if (id != "auto") {
    const auto known = mirrors();
    if (std::none_of(known.begin(), known.end(), [&](const MirrorEntry& m) { return m.id == id; }))
      throw core::Refusal("no history server called '" + id + "'");
  }
  change_config([&](Config& c) { c.set("mirror_choice", id); });
  return id;
}

std::vector<MirrorEntry> mirror_order() {
  std::vector<MirrorEntry> known = mirrors();
  const std::string choice = mirror_choice();
  if (choice != "auto") {
    std::vector<MirrorEntry> chosen;
    // Ids are not made unique by mirrors(), so several entries may match; all are kept, in list
    // order.
    for (auto& m : known)
      if (m.id == choice) chosen.push_back(m);
    // The chosen server may have left the list since it was saved; the first known one then stands
    // in, so the result is empty only when no server is known.
    if (chosen.empty() && !known.empty()) chosen.push_back(known.front());
    return chosen;
  }
  const std::string ok = _text("mirror_ok");
  if (ok.empty()) return known;
  // false sorts before true, so "custom" leads, then the server remembered as working, and the
  // stable sort leaves the rest in place. With custom, a, b, c and b remembered, the order is
  // custom, b, a, c.
  std::stable_sort(known.begin(), known.end(), [&](const MirrorEntry& a, const MirrorEntry& b) {
    const auto key = [&](const MirrorEntry& m) { return std::pair{m.id != "custom", m.id != ok}; };
    return key(a) < key(b);
  });
  return known;
}

std::string mirror() {
  const auto order = mirror_order();
  return order.empty() ? std::string{} : order.front().url;
}

void remember_mirror(const std::string& entry_id) {
  // Held from the read to the write, so a change made by another holder of this lock cannot be
  // overwritten with older settings. An unchanged id returns before the write.
  std::lock_guard g(_config_lock());
  Config c = read_config_for_change();
  const json::Value* now = c.find("mirror_ok");
  if (now && now->is_string() && now->as_string() == entry_id) return;
  c.set("mirror_ok", entry_id);
  write_config(c);
}

std::string set_mirror(const std::string& url) {
  const std::string u = tidy(url);
  // An empty address is accepted and saved: it removes the "custom" entry, since mirrors() skips
  // empty addresses.
  if (!u.empty()) {
    // Without a colon, find gives npos and the whole text is taken as the scheme, which is then
    // refused. Lower-casing lets "HTTP:" through.
    const std::string scheme = _lower(u.substr(0, std::min(u.find(':'), u.size())));
    if (scheme != "http" && scheme != "https")
      throw core::Refusal("a mirror is a web address, starting http:// or https://");
  }
  change_config([&](Config& c) { c.set("mirror", u); });
  return u;
}

}  // namespace pelorin::paths
