// Layouts of the structs passed by value across the C ABI. native/src/lib.rs asserts the same
// figures for its #[repr(C)] mirrors, so a field added on one side only fails to build.
#include <cstddef>

#include "vorn_zenoh.h"

static_assert(VZ_OK == 0 && VZ_ERR == 1);
static_assert(sizeof(vz_text) == 2 * sizeof(void*));
static_assert(sizeof(vz_payload) == 7 * sizeof(void*));
static_assert(offsetof(vz_payload, data) == sizeof(void*));
static_assert(offsetof(vz_payload, bytes) == 6 * sizeof(void*));
static_assert(offsetof(vz_get_options, timeout_ms) == 8);
static_assert(offsetof(vz_get_options, payload) == 16);
static_assert(offsetof(vz_get_options, encoding) == 16 + sizeof(vz_payload));
static_assert(offsetof(vz_get_options, attachment) == 16 + sizeof(vz_payload) + sizeof(vz_text));
static_assert(offsetof(vz_get_options, cancellation_token) == 16 + 2 * sizeof(vz_payload) + sizeof(vz_text));
static_assert(offsetof(vz_get_options, priority) == offsetof(vz_get_options, cancellation_token) + sizeof(void*));
static_assert(offsetof(vz_get_options, express) == offsetof(vz_get_options, priority) + sizeof(int));
static_assert(offsetof(vz_sample_info, payload_data) == 4 * sizeof(void*));
static_assert(offsetof(vz_sample_info, kind) == 8 * sizeof(void*));
static_assert(sizeof(vz_sample_info) == 9 * sizeof(void*));
