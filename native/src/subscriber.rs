//! Subscribers, which hand each sample to a C callback.

use std::ffi::{c_int, c_void};

use zenoh::{pubsub::Subscriber, sample::Sample, Wait};

use crate::{
    callbacks::{CCallback, DropHook},
    errors::{entry, OrText},
    handles::{deref, drop_handle, put_out},
    sample::VzSample,
    session::VzSession,
    text::VzText,
};

pub struct VzSubscriber(Option<Subscriber<()>>);

type SampleCallback = unsafe extern "C" fn(*mut c_void, *mut VzSample);

#[no_mangle]
pub unsafe extern "C" fn vz_declare_subscriber(
    session: *const VzSession,
    key_expr: VzText,
    callback: Option<SampleCallback>,
    context: *mut c_void,
    drop: DropHook,
    out: *mut *mut VzSubscriber,
) -> c_int {
    entry(|| {
        let callback = CCallback::new(callback, context, drop)?;
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let subscriber = session
            .declare_subscriber(key_expr)
            .callback(move |sample: Sample| callback.invoke(VzSample::handle(sample)))
            .wait()
            .or_text()?;
        unsafe { put_out(out, VzSubscriber(Some(subscriber))) }
    })
}

/// Undeclares waiting for callbacks that still run, so that none runs once this returns.
#[no_mangle]
pub unsafe extern "C" fn vz_subscriber_undeclare(subscriber: *mut VzSubscriber) -> c_int {
    entry(
        || match unsafe { subscriber.as_mut() }.ok_or("null subscriber")?.0.take() {
            Some(s) => s.undeclare().wait_callbacks().wait().or_text(),
            None => Ok(()),
        },
    )
}

#[no_mangle]
pub unsafe extern "C" fn vz_subscriber_drop(subscriber: *mut VzSubscriber) {
    unsafe { drop_handle(subscriber) }
}
