//! Queryables, which hand each query to a C callback.

use std::ffi::{c_int, c_void};

use zenoh::{
    query::{Query, Queryable},
    Wait,
};

use crate::{
    callbacks::{CCallback, DropHook},
    errors::{entry, OrText},
    handles::{deref, drop_handle, put_out},
    query::VzQuery,
    session::VzSession,
    text::VzText,
};

pub struct VzQueryable(Option<Queryable<()>>);

type QueryCallback = unsafe extern "C" fn(*mut c_void, *mut VzQuery);

#[no_mangle]
pub unsafe extern "C" fn vz_declare_queryable(
    session: *const VzSession,
    key_expr: VzText,
    callback: Option<QueryCallback>,
    context: *mut c_void,
    drop: DropHook,
    out: *mut *mut VzQueryable,
) -> c_int {
    entry(|| {
        let callback = CCallback::new(callback, context, drop)?;
        let session = &unsafe { deref(session, "session") }?.0;
        let key_expr = unsafe { key_expr.required("key expression") }?.to_owned();
        let queryable = session
            .declare_queryable(key_expr)
            .callback(move |query: Query| callback.invoke(VzQuery::handle(query)))
            .wait()
            .or_text()?;
        unsafe { put_out(out, VzQueryable(Some(queryable))) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_queryable_undeclare(queryable: *mut VzQueryable) -> c_int {
    entry(
        || match unsafe { queryable.as_mut() }.ok_or("null queryable")?.0.take() {
            Some(q) => q.undeclare().wait_callbacks().wait().or_text(),
            None => Ok(()),
        },
    )
}

#[no_mangle]
pub unsafe extern "C" fn vz_queryable_drop(queryable: *mut VzQueryable) {
    unsafe { drop_handle(queryable) }
}
