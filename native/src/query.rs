//! Queries received: read, and answered with replies or an error.

use std::{
    ffi::c_int,
    ptr,
    sync::OnceLock,
};

use zenoh::{bytes::Encoding, query::Query, Wait};

use crate::{
    bytes::{bytes_handle, VzBytes},
    errors::{entry, quiet, OrText},
    handles::{deref, drop_handle, into_handle},
    payload::{take_payload, take_payloads, VzPayload},
    text::VzText,
};

pub struct VzQuery {
    query: Query,
    encoding: OnceLock<Option<String>>,
}

impl VzQuery {
    pub(crate) fn handle(query: Query) -> *mut VzQuery {
        into_handle(VzQuery {
            query,
            encoding: OnceLock::new(),
        })
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_key_expr(query: *const VzQuery) -> VzText {
    quiet(VzText::ABSENT, || {
        unsafe { query.as_ref() }.map_or(VzText::ABSENT, |q| VzText::of(q.query.key_expr().as_str()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_encoding(query: *const VzQuery) -> VzText {
    quiet(VzText::ABSENT, || {
        unsafe { query.as_ref() }
            .and_then(|q| {
                q.encoding
                    .get_or_init(|| q.query.encoding().map(Encoding::to_string))
                    .as_deref()
            })
            .map_or(VzText::ABSENT, VzText::of)
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_payload(query: *const VzQuery) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { query.as_ref() }.and_then(|q| q.query.payload()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_attachment(query: *const VzQuery) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { query.as_ref() }.and_then(|q| q.query.attachment()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_reply(
    query: *const VzQuery,
    key_expr: VzText,
    payload: VzPayload,
    encoding: VzText,
    attachment: VzPayload,
) -> c_int {
    entry(|| {
        let (payload, attachment) = unsafe { take_payloads(&payload, &attachment) }?;
        let query = &unsafe { deref(query, "query") }?.query;
        // absent: the query's own key expression
        let key_expr = unsafe { key_expr.get() }?.unwrap_or_else(|| query.key_expr().as_str());
        let mut builder = query
            .reply(key_expr, payload.unwrap_or_default())
            .attachment(attachment);
        if let Some(encoding) = unsafe { encoding.get() }? {
            builder = builder.encoding(Encoding::from(encoding));
        }
        builder.wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_reply_err(query: *const VzQuery, payload: VzPayload, encoding: VzText) -> c_int {
    entry(|| {
        let payload = unsafe { take_payload(&payload) }?;
        let query = &unsafe { deref(query, "query") }?.query;
        let mut builder = query.reply_err(payload.unwrap_or_default());
        if let Some(encoding) = unsafe { encoding.get() }? {
            builder = builder.encoding(Encoding::from(encoding));
        }
        builder.wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_query_drop(query: *mut VzQuery) {
    unsafe { drop_handle(query) }
}
