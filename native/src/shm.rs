//! Shared memory: providers, and the buffers loaned from them.

use std::{
    ffi::c_int,
    ptr,
    sync::OnceLock,
};

use zenoh::{
    bytes::ZBytes,
    shm::{GarbageCollect, JustAlloc, PosixShmProviderBackend, ShmProvider, ShmProviderBuilder, ZShmMut},
    Wait,
};

use crate::{
    bytes::VzBytes,
    errors::{entry, quiet, OrText},
    handles::{deref, drop_handle, put_out},
};

pub struct VzShmProvider(ShmProvider<PosixShmProviderBackend>);

pub struct VzShmMut(pub(crate) ZShmMut);

const VZ_ALLOC_JUST: c_int = 0;
const VZ_ALLOC_GARBAGE_COLLECT: c_int = 1;

#[no_mangle]
pub unsafe extern "C" fn vz_shm_provider_new(size: usize, out: *mut *mut VzShmProvider) -> c_int {
    entry(|| {
        let provider = ShmProviderBuilder::default_backend(size).wait().or_text()?;
        unsafe { put_out(out, VzShmProvider(provider)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_alloc(
    provider: *const VzShmProvider,
    size: usize,
    policy: c_int,
    out: *mut *mut VzShmMut,
) -> c_int {
    entry(|| {
        let provider = &unsafe { deref(provider, "shared-memory provider") }?.0;
        let alloc = provider.alloc(size);
        let buffer = match policy {
            VZ_ALLOC_JUST => alloc.with_policy::<JustAlloc>().wait(),
            VZ_ALLOC_GARBAGE_COLLECT => alloc.with_policy::<GarbageCollect>().wait(),
            p => return Err(format!("unknown allocation policy {p}")),
        }
        .map_err(|e| format!("shared-memory allocation of {size} bytes failed: {e:?}"))?;
        unsafe { put_out(out, VzShmMut(buffer)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_garbage_collect(provider: *const VzShmProvider) {
    quiet((), || {
        if let Some(p) = unsafe { provider.as_ref() } {
            p.0.garbage_collect();
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_defragment(provider: *const VzShmProvider) {
    quiet((), || {
        if let Some(p) = unsafe { provider.as_ref() } {
            p.0.defragment();
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_provider_drop(provider: *mut VzShmProvider) {
    unsafe { drop_handle(provider) }
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_data(buffer: *mut VzShmMut) -> *mut u8 {
    quiet(ptr::null_mut(), || {
        unsafe { buffer.as_mut() }.map_or(ptr::null_mut(), |b| b.0.as_mut_ptr())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_len(buffer: *const VzShmMut) -> usize {
    quiet(0, || unsafe { buffer.as_ref() }.map_or(0, |b| b.0.len()))
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_into_bytes(buffer: *mut VzShmMut, out: *mut *mut VzBytes) -> c_int {
    entry(|| {
        if buffer.is_null() {
            return Err("null shared-memory buffer".into());
        }
        let buffer = unsafe { Box::from_raw(buffer) };
        let bytes = VzBytes {
            bytes: ZBytes::from(buffer.0),
            contiguous: OnceLock::new(),
        };
        unsafe { put_out(out, bytes) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_shm_mut_drop(buffer: *mut VzShmMut) {
    unsafe { drop_handle(buffer) }
}
