//! Failures at the C boundary: the panic guard every entry runs in, and the thread's last error.

use std::{
    any::Any,
    cell::RefCell,
    ffi::{c_char, c_int},
    fmt,
    panic::{catch_unwind, AssertUnwindSafe},
};

const VZ_OK: c_int = 0;
const VZ_ERR: c_int = 1;

pub(crate) type VzResult<T = ()> = Result<T, String>;

thread_local! {
    static LAST_ERROR: RefCell<String> = const { RefCell::new(String::new()) };
}

fn set_last_error(text: String) {
    LAST_ERROR.with(|e| *e.borrow_mut() = text);
}

fn panic_text(payload: Box<dyn Any + Send>) -> String {
    let text = if let Some(s) = payload.downcast_ref::<&str>() {
        s.to_string()
    } else if let Some(s) = payload.downcast_ref::<String>() {
        s.clone()
    } else {
        "unknown panic".to_string()
    };
    format!("panic in vorn_zenoh: {text}")
}

/// Runs a fallible entry: VZ_OK, or VZ_ERR with its text kept for vz_last_error.
pub(crate) fn entry(f: impl FnOnce() -> VzResult) -> c_int {
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(())) => VZ_OK,
        Ok(Err(text)) => {
            set_last_error(text);
            VZ_ERR
        }
        Err(payload) => {
            set_last_error(panic_text(payload));
            VZ_ERR
        }
    }
}

/// Runs an entry that has no error return: a panic yields `fallback` (its text is still kept).
pub(crate) fn quiet<T>(fallback: T, f: impl FnOnce() -> T) -> T {
    catch_unwind(AssertUnwindSafe(f)).unwrap_or_else(|payload| {
        set_last_error(panic_text(payload));
        fallback
    })
}

pub(crate) trait OrText<T> {
    fn or_text(self) -> VzResult<T>;
}

impl<T, E: fmt::Display> OrText<T> for Result<T, E> {
    fn or_text(self) -> VzResult<T> {
        self.map_err(|e| e.to_string())
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_last_error(text: *mut *const c_char, len: *mut usize) {
    quiet((), || {
        LAST_ERROR.with(|e| {
            let e = e.borrow();
            if !text.is_null() {
                unsafe { *text = e.as_ptr().cast() };
            }
            if !len.is_null() {
                unsafe { *len = e.len() };
            }
        })
    })
}
