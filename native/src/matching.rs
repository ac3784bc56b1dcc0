//! Matching listeners of a querier, which hand each change of its matching status to a C callback.

use std::ffi::{c_int, c_void};

use zenoh::{
    matching::{MatchingListener, MatchingStatus},
    Wait,
};

use crate::{
    callbacks::{CCallback, DropHook},
    errors::{entry, OrText},
    handles::{deref, drop_handle, put_out},
    querier::VzQuerier,
};

pub struct VzMatchingListener(Option<MatchingListener<()>>);

type MatchingCallback = unsafe extern "C" fn(*mut c_void, bool);

#[no_mangle]
pub unsafe extern "C" fn vz_querier_declare_matching_listener(
    querier: *const VzQuerier,
    callback: Option<MatchingCallback>,
    context: *mut c_void,
    drop: DropHook,
    out: *mut *mut VzMatchingListener,
) -> c_int {
    entry(|| {
        let callback = CCallback::new(callback, context, drop)?;
        let querier = unsafe { deref(querier, "querier") }?;
        let guard = querier.0.read().or_text()?;
        let listener = guard
            .as_ref()
            .ok_or("querier undeclared")?
            .matching_listener()
            .callback(move |status: MatchingStatus| callback.invoke(status.matching()))
            .wait()
            .or_text()?;
        unsafe { put_out(out, VzMatchingListener(Some(listener))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_matching_listener_undeclare(listener: *mut VzMatchingListener) -> c_int {
    entry(
        || match unsafe { listener.as_mut() }.ok_or("null matching listener")?.0.take() {
            Some(l) => l.undeclare().wait_callbacks().wait().or_text(),
            None => Ok(()),
        },
    )
}

#[no_mangle]
pub unsafe extern "C" fn vz_matching_listener_drop(listener: *mut VzMatchingListener) {
    unsafe { drop_handle(listener) }
}
