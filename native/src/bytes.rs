//! Bytes handed out: a payload, attachment or reply error held on its own.

use std::{ptr, sync::OnceLock};

use zenoh::bytes::ZBytes;

use crate::{errors::quiet, handles::{drop_handle, into_handle}};

pub struct VzBytes {
    pub(crate) bytes: ZBytes,
    pub(crate) contiguous: OnceLock<Box<[u8]>>,
}

impl VzBytes {
    pub(crate) fn handle(bytes: ZBytes) -> *mut VzBytes {
        into_handle(VzBytes {
            bytes,
            contiguous: OnceLock::new(),
        })
    }

    fn view(&self) -> &[u8] {
        contiguous(Some(&self.bytes), &self.contiguous)
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_len(bytes: *const VzBytes) -> usize {
    quiet(0, || unsafe { bytes.as_ref() }.map_or(0, |b| b.bytes.len()))
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_is_shm(bytes: *const VzBytes) -> bool {
    quiet(false, || {
        unsafe { bytes.as_ref() }.is_some_and(|b| b.bytes.as_shm().is_some())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_data(bytes: *const VzBytes, data: *mut *const u8, len: *mut usize) {
    quiet((), || {
        let view = unsafe { bytes.as_ref() }.map_or(&[][..], VzBytes::view);
        if !data.is_null() {
            unsafe { *data = view.as_ptr() };
        }
        if !len.is_null() {
            unsafe { *len = view.len() };
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_clone(bytes: *const VzBytes) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        unsafe { bytes.as_ref() }.map_or(ptr::null_mut(), |b| VzBytes::handle(b.bytes.clone()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_bytes_drop(bytes: *mut VzBytes) {
    unsafe { drop_handle(bytes) }
}

pub(crate) fn bytes_handle(bytes: Option<&ZBytes>) -> *mut VzBytes {
    bytes.map_or(ptr::null_mut(), |b| VzBytes::handle(b.clone()))
}

/// One contiguous range of `bytes`, or None when they are more than one slice.
pub(crate) fn single_range(bytes: &ZBytes) -> Option<&[u8]> {
    let mut slices = bytes.slices();
    match (slices.next(), slices.next()) {
        (None, _) => Some(&[]),
        (Some(only), None) => Some(only),
        _ => None,
    }
}

/// The contiguous copy of a payload or attachment of more than one slice, made once.
pub(crate) fn contiguous<'a>(bytes: Option<&'a ZBytes>, copy: &'a OnceLock<Box<[u8]>>) -> &'a [u8] {
    match bytes {
        None => &[],
        Some(b) => single_range(b).unwrap_or_else(|| copy.get_or_init(|| b.to_bytes().into_owned().into_boxed_slice())),
    }
}
