// The trim of old history, publisher side: keeps only the recent years of an instrument's
// minutes and marks the dropped depth as not downloaded again, so a later download or mirror fetch
// brings it back.
//
// One cut for a run: now less 365.25 x years days. Bars at or after it stay. Fetch units that
// begin before it are forgotten (the unit holding the cut itself too: it lost bars), and so are
// the held published pieces that begin before it. The instrument's writer is held from reading
// the minutes until parts.json is written, so neither a download merging minutes nor one marking
// units done can slip between the steps; every file is replaced whole.
//
// Threads: trim() runs on its caller's thread; downloaded() and _size() take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace pelorin::trim {

// Every instrument whose store folder holds an M1.bin file, sorted: the catalogue symbol of the
// folder, or the folder's own name when no catalogue instrument stands for it. Empty when the
// store folder does not exist.
std::vector<std::string> downloaded();

// {symbol, before, after, bars, dropped? | unchanged?}
json::Object trim(const std::string& symbol, double years);
// Units of done, empty and at that begin before `cut` (Unix seconds) are forgotten; the manifest
// is written back (done and empty sorted) even when none was.
void _forget_before(const std::string& symbol, int64_t cut);
// Held pieces of the calendar that begin before `cut`; parts.json is rewritten only when one goes.
void _forget_pieces_before(const std::string& symbol, int64_t cut);
// The bytes of the entries directly in the instrument's folder; 0 when there is none.
int64_t _size(const std::string& symbol);
// Where a fetch unit of `source` begins (Unix seconds), or -1 when the key is not in its form.
int64_t _unit_start(const std::string& source, const std::string& unit);

// The clock the cut is read from (Unix seconds, with fraction); empty: the system's.
void _set_clock(std::function<double()> now);

}  // namespace pelorin::trim
