// The engine's own interface to the Zenoh library, shaped after its API one entity per header
// (zenoh_api/): a Session declares publishers, subscribers (callback or ring channel), queryables
// (callback or FIFO channel) and queriers (matching status and listener) and sends queries with get; received
// data is a Sample, a Query or a Reply with ZBytes payloads that may lie in shared memory; shared
// memory comes from a ShmProvider; every library failure is a ZError.
//
// The engine never sees the library itself. Three implementations stand behind these classes: the
// native one that Nodes run on (native/include/vorn/zenoh_native.hpp, over the kit's own build of the
// Rust `zenoh` crate, no interpreter on any path), the Python face's over the `zenoh` package for
// sessions an application opened itself, and the tests' fakes. Entities undeclare only when asked
// (undeclare); dropping a handle releases the engine's reference and nothing else.
#pragma once

#include "vorn/zenoh_api/bytes.hpp"
#include "vorn/zenoh_api/cancellation.hpp"
#include "vorn/zenoh_api/channels.hpp"
#include "vorn/zenoh_api/config.hpp"
#include "vorn/zenoh_api/encoding.hpp"
#include "vorn/zenoh_api/error.hpp"
#include "vorn/zenoh_api/library.hpp"
#include "vorn/zenoh_api/publisher.hpp"
#include "vorn/zenoh_api/querier.hpp"
#include "vorn/zenoh_api/query.hpp"
#include "vorn/zenoh_api/queryable.hpp"
#include "vorn/zenoh_api/sample.hpp"
#include "vorn/zenoh_api/session.hpp"
#include "vorn/zenoh_api/shm_provider.hpp"
#include "vorn/zenoh_api/subscriber.hpp"
