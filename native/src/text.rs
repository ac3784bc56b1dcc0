//! Texts in both directions: borrowed views handed in and out, and owned strings handed out.

use std::{
    ffi::c_char,
    ptr, slice,
};

use crate::errors::{quiet, VzResult};

#[repr(C)]
#[derive(Clone, Copy)]
pub struct VzText {
    data: *const c_char,
    len: usize,
}

impl VzText {
    pub(crate) const ABSENT: VzText = VzText {
        data: ptr::null(),
        len: 0,
    };

    pub(crate) fn of(s: &str) -> VzText {
        VzText {
            data: s.as_ptr().cast(),
            len: s.len(),
        }
    }

    /// # Safety
    /// `data` is null or points to `len` readable bytes that outlive `'a`.
    pub(crate) unsafe fn get<'a>(self) -> VzResult<Option<&'a str>> {
        if self.data.is_null() {
            return Ok(None);
        }
        let bytes = unsafe { slice::from_raw_parts(self.data.cast::<u8>(), self.len) };
        std::str::from_utf8(bytes)
            .map(Some)
            .map_err(|e| format!("text is not UTF-8: {e}"))
    }

    /// # Safety
    /// As for `get`.
    pub(crate) unsafe fn required<'a>(self, what: &str) -> VzResult<&'a str> {
        unsafe { self.get() }?.ok_or_else(|| format!("missing {what}"))
    }
}

/// Hands `s` out with a terminating zero, for vz_string_drop.
///
/// # Safety
/// `text` and `len` are writable.
pub(crate) unsafe fn put_string(s: String, text: *mut *mut c_char, len: *mut usize) {
    let n = s.len();
    let mut owned = s.into_bytes();
    owned.push(0);
    unsafe {
        *text = Box::into_raw(owned.into_boxed_slice()).cast::<c_char>();
        *len = n;
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_string_drop(text: *mut c_char, len: usize) {
    if !text.is_null() {
        // put_string hands out len bytes and a terminating zero
        quiet((), || {
            drop(unsafe { Box::from_raw(ptr::slice_from_raw_parts_mut(text.cast::<u8>(), len + 1)) })
        });
    }
}

// The same figure as native/cpp/abi_check.cpp asserts for the header's struct.
const _: () = assert!(std::mem::size_of::<VzText>() == 2 * std::mem::size_of::<usize>());
