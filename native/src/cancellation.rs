//! Cancellation tokens, which end the gets they were given to.

use std::{ffi::c_int, ptr};

use zenoh::{cancellation::CancellationToken, Wait};

use crate::{
    errors::{entry, quiet, OrText},
    handles::{deref, drop_handle, into_handle},
};

pub struct VzCancellationToken(pub(crate) CancellationToken);

#[no_mangle]
pub extern "C" fn vz_cancellation_token_new() -> *mut VzCancellationToken {
    quiet(ptr::null_mut(), || {
        into_handle(VzCancellationToken(CancellationToken::default()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_cancellation_token_cancel(token: *const VzCancellationToken) -> c_int {
    entry(|| {
        unsafe { deref(token, "cancellation token") }?
            .0
            .cancel()
            .wait()
            .or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_cancellation_token_is_cancelled(token: *const VzCancellationToken) -> bool {
    quiet(false, || unsafe { token.as_ref() }.is_some_and(|t| t.0.is_cancelled()))
}

#[no_mangle]
pub unsafe extern "C" fn vz_cancellation_token_drop(token: *mut VzCancellationToken) {
    unsafe { drop_handle(token) }
}
