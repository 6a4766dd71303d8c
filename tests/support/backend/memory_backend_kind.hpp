// Registers the in-memory store as the test-only backend kind "Memory"
// (and the bare backend base as "Plain", a kind that offers no data
// methods), so backend configuration files in tests can name them. The
// option "snapshotFile" of a "Memory" backend keeps its data in that JSON
// file from one process to the next (read at construction, written at
// backend_exit).
#pragma once

namespace zuvo::legacy::backend::testing {

void registerTestBackendKinds();

}  // namespace zuvo::legacy::backend::testing
