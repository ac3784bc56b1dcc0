//! Handles: boxed Rust values that the C side only ever sees as pointers.

use crate::errors::{quiet, VzResult};

/// # Safety
/// `p` is null or points to a live `T`.
pub(crate) unsafe fn deref<'a, T>(p: *const T, what: &str) -> VzResult<&'a T> {
    unsafe { p.as_ref() }.ok_or_else(|| format!("null {what}"))
}

/// # Safety
/// `out` is null or writable.
pub(crate) unsafe fn put_out<T>(out: *mut *mut T, value: T) -> VzResult {
    if out.is_null() {
        return Err("null out-parameter".into());
    }
    unsafe { *out = Box::into_raw(Box::new(value)) };
    Ok(())
}

/// # Safety
/// `p` is null or came from Box::into_raw of a `T` and is not used again.
pub(crate) unsafe fn drop_handle<T>(p: *mut T) {
    if !p.is_null() {
        quiet((), || drop(unsafe { Box::from_raw(p) }));
    }
}

pub(crate) fn into_handle<T>(value: T) -> *mut T {
    Box::into_raw(Box::new(value))
}
