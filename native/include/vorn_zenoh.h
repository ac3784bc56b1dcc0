/* The C ABI of the kit's own Rust crate over the `zenoh` crate: exactly what the engine's Zenoh
 * interface (engine/include/vorn/zenoh_api/) needs, and nothing more.
 *
 * Conventions:
 * - Every handle is opaque, owned by the caller, and released by its one drop function (null is
 *   accepted there). Handles are safe to use from any thread.
 * - Every call that can fail returns VZ_OK (0) or VZ_ERR and writes its results through
 *   out-parameters; after VZ_ERR, vz_last_error gives the library's text (UTF-8, valid on the calling
 *   thread until its next call into this ABI).
 * - No panic crosses the boundary: a panic inside is reported as VZ_ERR with its message.
 * - Texts passed in are (pointer, length) pairs of UTF-8 and need no terminating zero.
 * - Callbacks run on Zenoh's own threads; they must not block and must not call back into the
 *   entity that runs them. Each callback carries a context pointer and a drop hook; the drop hook
 *   runs exactly once, when Zenoh lets go of the callback (after undeclaring, or for a query, once
 *   the query has ended: every reply received, the time-out passed, or the token cancelled), and
 *   after the last call of the callback.
 * - Buffers handed to the library with a drop hook are taken without a copy: the library reads
 *   them until it calls the hook, exactly once, from any thread.
 */
#ifndef VORN_ZENOH_H
#define VORN_ZENOH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VZ_OK = 0, VZ_ERR = 1 };

typedef struct vz_config vz_config;
typedef struct vz_session vz_session;
typedef struct vz_publisher vz_publisher;
typedef struct vz_subscriber vz_subscriber;
typedef struct vz_queryable vz_queryable;
typedef struct vz_querier vz_querier;
typedef struct vz_matching_listener vz_matching_listener;
typedef struct vz_bytes vz_bytes;        /* received (or library-held) bytes, possibly in shared memory */
typedef struct vz_sample vz_sample;
typedef struct vz_query vz_query;
typedef struct vz_reply vz_reply;
typedef struct vz_shm_provider vz_shm_provider;
typedef struct vz_shm_mut vz_shm_mut;    /* a writable shared-memory buffer, not yet sent */
typedef struct vz_cancellation_token vz_cancellation_token;

/* The text of the last failure on this thread (never null; empty when there was none). */
void vz_last_error(const char** text, size_t* len);

/* ---- payloads to send ---- */

enum vz_payload_kind {
  VZ_PAYLOAD_NONE = 0,  /* nothing: no payload or no attachment */
  VZ_PAYLOAD_COPY = 1,  /* data/len copied at the call */
  VZ_PAYLOAD_LEND = 2,  /* data/len taken as they are; drop(context) once the library is done */
  VZ_PAYLOAD_SHM = 3,   /* shm is consumed (sent in shared memory) whether the call succeeds or not */
  VZ_PAYLOAD_BYTES = 4, /* bytes (a vz_bytes) sent again; the handle stays the caller's */
};

typedef struct vz_payload {
  int kind;
  const uint8_t* data;
  size_t len;
  void* context;
  void (*drop)(void* context);
  vz_shm_mut* shm;
  const vz_bytes* bytes;
} vz_payload;

/* An optional encoding: text null means "absent" (the library's or the entity's default). */
typedef struct vz_text {
  const char* data;
  size_t len;
} vz_text;

/* ---- session ---- */

/* Opens a session from a JSON5 configuration text; an empty text is Zenoh's default configuration. */
int vz_open(vz_text config_json5, vz_session** out);
/* A configuration built in steps: read from a JSON5 text (empty: Zenoh's default configuration), or
 * from a file (JSON5 or YAML, by its extension); then
 * values set at keys (slash-separated paths, values as JSON5), each replacing what was there. */
int vz_config_from_json5(vz_text json5, vz_config** out);
int vz_config_from_file(vz_text path, vz_config** out);
int vz_config_insert_json5(vz_config* config, vz_text key, vz_text value);
/* The value at a key as JSON (null where nothing is set), or the whole configuration for an empty
 * key, into a string the caller releases with vz_string_drop. */
int vz_config_get_json(const vz_config* config, vz_text key, char** text, size_t* len);
/* Opens a session from the configuration, which stays the caller's. */
int vz_open_config(const vz_config* config, vz_session** out);
void vz_config_drop(vz_config* config);
/* Closes the session (undeclaring everything declared on it); a second call does nothing. */
int vz_close(vz_session* session);
void vz_session_drop(vz_session* session);
/* The session's Zenoh id as text, into a string the caller releases with vz_string_drop. */
int vz_session_zid(const vz_session* session, char** text, size_t* len);
void vz_string_drop(char* text, size_t len);

/* ---- bytes ---- */

size_t vz_bytes_len(const vz_bytes* bytes);
bool vz_bytes_is_shm(const vz_bytes* bytes);
/* One contiguous read-only range of the content: the library's own storage when it is one slice (a
 * shared-memory payload always is), otherwise a contiguous copy made once and kept by the handle.
 * Valid while the handle lives. */
void vz_bytes_data(const vz_bytes* bytes, const uint8_t** data, size_t* len);
vz_bytes* vz_bytes_clone(const vz_bytes* bytes);
void vz_bytes_drop(vz_bytes* bytes);

/* ---- samples ---- */

enum vz_sample_kind { VZ_SAMPLE_PUT = 0, VZ_SAMPLE_DELETE = 1 };

/* What a sample carries, read in one call. Texts and ranges live as long as the handle. A payload or
 * attachment of more than one slice has a null data pointer: vz_sample_payload_data and
 * vz_sample_attachment_data give its contiguous copy, made once and kept by the handle. */
typedef struct vz_sample_info {
  vz_text key_expr;
  vz_text encoding;
  const uint8_t* payload_data;
  size_t payload_len;
  const uint8_t* attachment_data;
  size_t attachment_len;
  int kind; /* vz_sample_kind */
  bool payload_is_shm;
  bool has_attachment;
  bool attachment_is_shm;
} vz_sample_info;

int vz_sample_read(const vz_sample* sample, vz_sample_info* info);
void vz_sample_payload_data(const vz_sample* sample, const uint8_t** data, size_t* len);
void vz_sample_attachment_data(const vz_sample* sample, const uint8_t** data, size_t* len);
/* New handles, released by the caller; the attachment is null when there is none. */
vz_bytes* vz_sample_payload(const vz_sample* sample);
vz_bytes* vz_sample_attachment(const vz_sample* sample);
void vz_sample_drop(vz_sample* sample);

/* ---- publisher ---- */

enum vz_congestion_control {
  VZ_CONGESTION_DEFAULT = -1,
  VZ_CONGESTION_DROP = 0,
  VZ_CONGESTION_BLOCK = 1,
  VZ_CONGESTION_BLOCK_FIRST = 2,
};

/* priority: Zenoh's number (1 real time .. 7 background), or -1 (or 0) for its default; express: 1 to send
 * each put at once instead of batching it. */
int vz_declare_publisher(const vz_session* session, vz_text key_expr, vz_text encoding, int congestion_control,
                         int priority, int express, vz_publisher** out);
/* encoding: absent keeps the publisher's; attachment: VZ_PAYLOAD_NONE for none. Both payloads are
 * consumed (LEND drops, SHM buffers) whether the call succeeds or not. */
int vz_publisher_put(const vz_publisher* publisher, vz_payload payload, vz_text encoding, vz_payload attachment);
int vz_publisher_undeclare(vz_publisher* publisher);
void vz_publisher_drop(vz_publisher* publisher);

/* ---- subscriber ---- */

/* callback takes ownership of each sample. */
typedef void (*vz_sample_callback)(void* context, vz_sample* sample);

int vz_declare_subscriber(const vz_session* session, vz_text key_expr, vz_sample_callback callback, void* context,
                          void (*drop)(void* context), vz_subscriber** out);
int vz_subscriber_undeclare(vz_subscriber* subscriber);
void vz_subscriber_drop(vz_subscriber* subscriber);

/* ---- queryable and queries ---- */

/* callback takes ownership of each query; the querier waits until the last holder drops it. */
typedef void (*vz_query_callback)(void* context, vz_query* query);

int vz_declare_queryable(const vz_session* session, vz_text key_expr, vz_query_callback callback, void* context,
                         void (*drop)(void* context), vz_queryable** out);
int vz_queryable_undeclare(vz_queryable* queryable);
void vz_queryable_drop(vz_queryable* queryable);

vz_text vz_query_key_expr(const vz_query* query);
/* Absent (null data) when the query carries no payload. */
vz_text vz_query_encoding(const vz_query* query);
/* New handles or null: none. */
vz_bytes* vz_query_payload(const vz_query* query);
vz_bytes* vz_query_attachment(const vz_query* query);
/* Payloads are consumed as in vz_publisher_put. */
int vz_query_reply(const vz_query* query, vz_text key_expr, vz_payload payload, vz_text encoding,
                   vz_payload attachment);
int vz_query_reply_err(const vz_query* query, vz_payload payload, vz_text encoding);
/* Releases the query (the querier sees the end of this queryable's replies). */
void vz_query_drop(vz_query* query);

/* ---- get and replies ---- */

enum vz_query_target { VZ_TARGET_DEFAULT = -1, VZ_TARGET_BEST_MATCHING = 0, VZ_TARGET_ALL = 1, VZ_TARGET_ALL_COMPLETE = 2 };
enum vz_consolidation {
  VZ_CONSOLIDATION_DEFAULT = -1,
  VZ_CONSOLIDATION_AUTO = 0,
  VZ_CONSOLIDATION_NONE = 1,
  VZ_CONSOLIDATION_MONOTONIC = 2,
  VZ_CONSOLIDATION_LATEST = 3,
};

/* callback takes ownership of each reply; drop runs when the query has ended. */
typedef void (*vz_reply_callback)(void* context, vz_reply* reply);

typedef struct vz_get_options {
  int target;          /* vz_query_target */
  int consolidation;   /* vz_consolidation */
  int64_t timeout_ms;  /* < 0: the library's default */
  vz_payload payload;  /* VZ_PAYLOAD_NONE: none */
  vz_text encoding;    /* absent: none */
  vz_payload attachment;
  const vz_cancellation_token* cancellation_token; /* null: none */
  int priority;        /* as in vz_declare_publisher; 0 too is the library's default */
  int express;         /* 1: the query and its replies are sent at once, unbatched */
} vz_get_options;

/* Payloads are consumed as in vz_publisher_put; on failure drop has run already. */
int vz_get(const vz_session* session, vz_text key_expr, const vz_get_options* options, vz_reply_callback callback,
           void* context, void (*drop)(void* context));

bool vz_reply_is_ok(const vz_reply* reply);
/* The sample of an ok reply, as a new handle (null for an error reply). */
vz_sample* vz_reply_sample(const vz_reply* reply);
/* The payload (new handle) and encoding of an error reply (null / absent for an ok reply). */
vz_bytes* vz_reply_err_payload(const vz_reply* reply);
vz_text vz_reply_err_encoding(const vz_reply* reply);
/* Whether a queryable sent it: a reply that Zenoh made up itself (its own time-out, at the querier or
 * at a routing session on the way, whose routing core is entity 0) names none. */
bool vz_reply_has_replier(const vz_reply* reply);
void vz_reply_drop(vz_reply* reply);

/* ---- querier and matching ---- */

int vz_declare_querier(const vz_session* session, vz_text key_expr, int target, vz_querier** out);
int vz_querier_matching_status(const vz_querier* querier, bool* matching);
typedef void (*vz_matching_callback)(void* context, bool matching);
int vz_querier_declare_matching_listener(const vz_querier* querier, vz_matching_callback callback, void* context,
                                         void (*drop)(void* context), vz_matching_listener** out);
int vz_matching_listener_undeclare(vz_matching_listener* listener);
void vz_matching_listener_drop(vz_matching_listener* listener);
int vz_querier_undeclare(vz_querier* querier);
void vz_querier_drop(vz_querier* querier);

/* ---- cancellation ---- */

vz_cancellation_token* vz_cancellation_token_new(void);
/* Ends every query sent with the token that still runs (their drop hooks run), and every later one at
 * once. Blocks while one of their callbacks runs. */
int vz_cancellation_token_cancel(const vz_cancellation_token* token);
bool vz_cancellation_token_is_cancelled(const vz_cancellation_token* token);
void vz_cancellation_token_drop(vz_cancellation_token* token);

/* ---- shared memory ---- */

enum vz_alloc_policy { VZ_ALLOC_JUST = 0, VZ_ALLOC_GARBAGE_COLLECT = 1 };

/* A provider over the platform's default shared memory of `size` bytes. */
int vz_shm_provider_new(size_t size, vz_shm_provider** out);
int vz_shm_alloc(const vz_shm_provider* provider, size_t size, int policy, vz_shm_mut** out);
void vz_shm_garbage_collect(const vz_shm_provider* provider);
void vz_shm_defragment(const vz_shm_provider* provider);
void vz_shm_provider_drop(vz_shm_provider* provider);

/* The writable content, valid until the buffer is sent or dropped. */
uint8_t* vz_shm_mut_data(vz_shm_mut* buffer);
size_t vz_shm_mut_len(const vz_shm_mut* buffer);
/* Turns the buffer into bytes, consuming it whether the call succeeds or not: they can be sent any
 * number of times (VZ_PAYLOAD_BYTES), and their one range (vz_bytes_data) is the buffer's memory,
 * which stays mapped while they are held. */
int vz_shm_mut_into_bytes(vz_shm_mut* buffer, vz_bytes** out);
void vz_shm_mut_drop(vz_shm_mut* buffer);

#ifdef __cplusplus
}
#endif

#endif /* VORN_ZENOH_H */
