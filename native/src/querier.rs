//! Queriers and whether any queryable matches them.

use std::{
    ffi::c_int,
    sync::RwLock,
};

use zenoh::{query::Querier, Wait};

use crate::{
    errors::{entry, OrText},
    handles::{deref, drop_handle, put_out},
    options::query_target,
    session::VzSession,
    text::VzText,
};

/// Status reads and listener declarations share the read side; undeclare takes the write side.
pub struct VzQuerier(pub(crate) RwLock<Option<Querier<'static>>>);

#[no_mangle]
pub unsafe extern "C" fn vz_declare_querier(
    session: *const VzSession,
    key_expr: VzText,
    target: c_int,
    out: *mut *mut VzQuerier,
) -> c_int {
    entry(|| {
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let mut builder = session.declare_querier(key_expr);
        if let Some(target) = query_target(target)? {
            builder = builder.target(target);
        }
        let querier = builder.wait().or_text()?;
        unsafe { put_out(out, VzQuerier(RwLock::new(Some(querier)))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_querier_matching_status(querier: *const VzQuerier, matching: *mut bool) -> c_int {
    entry(|| {
        let querier = unsafe { deref(querier, "querier") }?;
        if matching.is_null() {
            return Err("null out-parameter".into());
        }
        let guard = querier.0.read().or_text()?;
        let status = guard
            .as_ref()
            .ok_or("querier undeclared")?
            .matching_status()
            .wait()
            .or_text()?;
        unsafe { *matching = status.matching() };
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_querier_undeclare(querier: *mut VzQuerier) -> c_int {
    entry(|| {
        let querier = unsafe { deref(querier, "querier") }?;
        let taken = querier.0.write().or_text()?.take();
        match taken {
            Some(q) => q.undeclare().wait().or_text(),
            None => Ok(()),
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_querier_drop(querier: *mut VzQuerier) {
    unsafe { drop_handle(querier) }
}
