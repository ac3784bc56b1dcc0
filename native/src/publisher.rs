//! Publishers and their puts.

use std::{
    ffi::c_int,
    sync::RwLock,
};

use zenoh::{bytes::Encoding, pubsub::Publisher, Wait};

use crate::{
    errors::{entry, OrText},
    handles::{deref, drop_handle, put_out},
    options::{congestion_control, priority},
    payload::{take_payloads, VzPayload},
    session::VzSession,
    text::VzText,
};

/// Puts share the read side; undeclare takes the publisher out under the write side.
pub struct VzPublisher(RwLock<Option<Publisher<'static>>>);

#[no_mangle]
pub unsafe extern "C" fn vz_declare_publisher(
    session: *const VzSession,
    key_expr: VzText,
    encoding: VzText,
    congestion: c_int,
    priority_value: c_int,
    express: c_int,
    out: *mut *mut VzPublisher,
) -> c_int {
    entry(|| {
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let mut builder = session.declare_publisher(key_expr);
        if let Some(encoding) = unsafe { encoding.get() }? {
            builder = builder.encoding(Encoding::from(encoding));
        }
        if let Some(cc) = congestion_control(congestion)? {
            builder = builder.congestion_control(cc);
        }
        if let Some(p) = priority(priority_value)? {
            builder = builder.priority(p);
        }
        let publisher = builder.express(express != 0).wait().or_text()?;
        unsafe { put_out(out, VzPublisher(RwLock::new(Some(publisher)))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_publisher_put(
    publisher: *const VzPublisher,
    payload: VzPayload,
    encoding: VzText,
    attachment: VzPayload,
) -> c_int {
    entry(|| {
        let (payload, attachment) = unsafe { take_payloads(&payload, &attachment) }?;
        let publisher = unsafe { deref(publisher, "publisher") }?;
        let encoding = unsafe { encoding.get() }?;
        let guard = publisher.0.read().or_text()?;
        let publisher = guard.as_ref().ok_or("publisher undeclared")?;
        let mut builder = publisher.put(payload.unwrap_or_default()).attachment(attachment);
        if let Some(encoding) = encoding {
            builder = builder.encoding(Encoding::from(encoding));
        }
        builder.wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_publisher_undeclare(publisher: *mut VzPublisher) -> c_int {
    entry(|| {
        let publisher = unsafe { deref(publisher, "publisher") }?;
        let taken = publisher.0.write().or_text()?.take();
        match taken {
            Some(p) => p.undeclare().wait().or_text(),
            None => Ok(()),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_publisher_drop(publisher: *mut VzPublisher) {
    unsafe { drop_handle(publisher) }
}
