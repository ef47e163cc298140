// The web-view runtime errand. In this version it does nothing: there is no runtime to install
// on this platform.
#pragma once

namespace pelorin::runtime {

// Starts the errand on a daemon thread, which waits 60 s before it does anything.
void ensure_later();

}  // namespace pelorin::runtime
