//! Replies to a get: a sample, or an error with its payload and encoding.

use std::{ptr, sync::OnceLock};

use zenoh::query::Reply;

use crate::{
    bytes::VzBytes,
    errors::quiet,
    handles::{drop_handle, into_handle},
    sample::VzSample,
    text::VzText,
};

pub struct VzReply {
    reply: Reply,
    err_encoding: OnceLock<Option<String>>,
}

impl VzReply {
    pub(crate) fn handle(reply: Reply) -> *mut VzReply {
        into_handle(VzReply {
            reply,
            err_encoding: OnceLock::new(),
        })
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_is_ok(reply: *const VzReply) -> bool {
    quiet(false, || {
        unsafe { reply.as_ref() }.is_some_and(|r| r.reply.result().is_ok())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_sample(reply: *const VzReply) -> *mut VzSample {
    quiet(ptr::null_mut(), || {
        match unsafe { reply.as_ref() }.map(|r| r.reply.result()) {
            Some(Ok(sample)) => VzSample::handle(sample.clone()),
            _ => ptr::null_mut(),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_err_payload(reply: *const VzReply) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        match unsafe { reply.as_ref() }.map(|r| r.reply.result()) {
            Some(Err(err)) => VzBytes::handle(err.payload().clone()),
            _ => ptr::null_mut(),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_err_encoding(reply: *const VzReply) -> VzText {
    quiet(VzText::ABSENT, || {
        unsafe { reply.as_ref() }
            .and_then(|r| {
                r.err_encoding
                    .get_or_init(|| r.reply.result().err().map(|e| e.encoding().to_string()))
                    .as_deref()
            })
            .map_or(VzText::ABSENT, VzText::of)
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_has_replier(reply: *const VzReply) -> bool {
    quiet(false, || {
        // Entity 0 is the routing core of a session: a reply from it (a time-out on the way) was made
        // by Zenoh, not sent by a queryable.
        unsafe { reply.as_ref() }.is_some_and(|r| r.reply.replier_id().is_some_and(|id| id.eid() != 0))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_reply_drop(reply: *mut VzReply) {
    unsafe { drop_handle(reply) }
}
