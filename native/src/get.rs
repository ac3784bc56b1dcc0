//! Gets: a query sent from a session, whose replies go to a C callback.

use std::{
    ffi::{c_int, c_void},
    time::Duration,
};

use zenoh::{bytes::Encoding, query::Reply, Wait};

use crate::{
    callbacks::{CCallback, DropHook},
    cancellation::VzCancellationToken,
    errors::{entry, OrText},
    handles::deref,
    options::{consolidation, priority, query_target},
    payload::{take_payloads, VzPayload},
    reply::VzReply,
    session::VzSession,
    text::VzText,
};

type ReplyCallback = unsafe extern "C" fn(*mut c_void, *mut VzReply);

#[repr(C)]
pub struct VzGetOptions {
    target: c_int,
    consolidation: c_int,
    timeout_ms: i64,
    payload: VzPayload,
    encoding: VzText,
    attachment: VzPayload,
    cancellation_token: *const VzCancellationToken,
    priority: c_int,
    express: c_int,
}

/// Zenoh owns the reply closure for the life of the query and drops it once the query has ended
/// (final replies in, time-out, cancellation, session closed); on any failure here it is dropped
/// before returning. Either way the drop hook runs exactly once.
#[no_mangle]
pub unsafe extern "C" fn vz_get(
    session: *const VzSession,
    key_expr: VzText,
    options: *const VzGetOptions,
    callback: Option<ReplyCallback>,
    context: *mut c_void,
    drop: DropHook,
) -> c_int {
    entry(|| {
        let options = unsafe { options.as_ref() };
        // payloads and the hook are all taken before anything can fail
        let taken = match options {
            Some(o) => unsafe { take_payloads(&o.payload, &o.attachment) },
            None => Ok((None, None)),
        };
        let callback = CCallback::new(callback, context, drop);
        let (payload, attachment) = taken?;
        let callback = callback?;
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?;
        let mut builder = session
            .get(key_expr)
            .callback(move |reply: Reply| callback.invoke(VzReply::handle(reply)))
            .attachment(attachment);
        if let Some(o) = options {
            if let Some(target) = query_target(o.target)? {
                builder = builder.target(target);
            }
            if let Some(mode) = consolidation(o.consolidation)? {
                builder = builder.consolidation(mode);
            }
            if o.timeout_ms >= 0 {
                builder = builder.timeout(Duration::from_millis(o.timeout_ms as u64));
            }
            if let Some(payload) = payload {
                builder = builder.payload(payload);
            }
            if let Some(encoding) = unsafe { o.encoding.get() }? {
                builder = builder.encoding(Encoding::from(encoding));
            }
            if let Some(token) = unsafe { o.cancellation_token.as_ref() } {
                builder = builder.cancellation_token(token.0.clone());
            }
            // the replies go at the query's priority and express too
            if let Some(p) = priority(o.priority)? {
                builder = builder.priority(p);
            }
            builder = builder.express(o.express != 0);
        }
        builder.wait().or_text()
    })
}

// The same figures as native/cpp/abi_check.cpp asserts for the header's struct.
const _: () = {
    use std::mem::{offset_of, size_of};
    assert!(offset_of!(VzGetOptions, timeout_ms) == 8);
    assert!(offset_of!(VzGetOptions, payload) == 16);
    assert!(offset_of!(VzGetOptions, encoding) == 16 + size_of::<VzPayload>());
    assert!(offset_of!(VzGetOptions, attachment) == 16 + size_of::<VzPayload>() + size_of::<VzText>());
    assert!(offset_of!(VzGetOptions, cancellation_token) == 16 + 2 * size_of::<VzPayload>() + size_of::<VzText>());
};
