//! Payloads and attachments handed in: copied, lent, in shared memory, or held bytes.

use std::{
    any::Any,
    ffi::{c_int, c_void},
    fmt, slice,
};

use zenoh::bytes::ZBytes;
use zenoh_buffers::{ZBuf, ZSliceBuffer};

use crate::{
    bytes::VzBytes,
    callbacks::{DropHook, Release},
    errors::VzResult,
    handles::deref,
    shm::VzShmMut,
};

const VZ_PAYLOAD_NONE: c_int = 0;
const VZ_PAYLOAD_COPY: c_int = 1;
const VZ_PAYLOAD_LEND: c_int = 2;
const VZ_PAYLOAD_SHM: c_int = 3;
const VZ_PAYLOAD_BYTES: c_int = 4;

#[repr(C)]
pub struct VzPayload {
    kind: c_int,
    data: *const u8,
    len: usize,
    context: *mut c_void,
    drop: DropHook,
    shm: *mut VzShmMut,
    bytes: *const VzBytes,
}

/// A caller's buffer lent to Zenoh: read in place until Zenoh lets go of the last slice over it.
struct Lent {
    data: *const u8,
    len: usize,
    _release: Release,
}

// The lender keeps the buffer readable from any thread until its hook runs.
unsafe impl Send for Lent {}
unsafe impl Sync for Lent {}

impl fmt::Debug for Lent {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Lent").field("len", &self.len).finish()
    }
}

impl ZSliceBuffer for Lent {
    fn as_slice(&self) -> &[u8] {
        if self.len == 0 {
            &[]
        } else {
            unsafe { slice::from_raw_parts(self.data, self.len) }
        }
    }
    fn as_any(&self) -> &dyn Any {
        self
    }
    fn as_any_mut(&mut self) -> &mut dyn Any {
        self
    }
}

/// Takes a payload: LEND and SHM are consumed here whatever the outcome, so that a caller's
/// later failure still releases them (the ZBytes drops).
///
/// # Safety
/// The payload's pointers are as the header describes for its kind.
pub(crate) unsafe fn take_payload(p: &VzPayload) -> VzResult<Option<ZBytes>> {
    match p.kind {
        VZ_PAYLOAD_NONE => Ok(None),
        VZ_PAYLOAD_COPY => {
            if p.len == 0 {
                return Ok(Some(ZBytes::new()));
            }
            if p.data.is_null() {
                return Err("null payload data".into());
            }
            Ok(Some(ZBytes::from(
                unsafe { slice::from_raw_parts(p.data, p.len) }.to_vec(),
            )))
        }
        VZ_PAYLOAD_LEND => {
            let release = Release {
                context: p.context,
                drop: p.drop,
            };
            if p.data.is_null() && p.len != 0 {
                return Err("null payload data".into());
            }
            Ok(Some(ZBytes::from(ZBuf::from(Lent {
                data: p.data,
                len: p.len,
                _release: release,
            }))))
        }
        VZ_PAYLOAD_SHM => {
            if p.shm.is_null() {
                return Err("null shared-memory buffer".into());
            }
            let buffer = unsafe { Box::from_raw(p.shm) };
            Ok(Some(ZBytes::from(buffer.0)))
        }
        VZ_PAYLOAD_BYTES => Ok(Some(unsafe { deref(p.bytes, "payload bytes") }?.bytes.clone())),
        kind => Err(format!("unknown payload kind {kind}")),
    }
}

/// Takes a payload and an attachment together, so that both are consumed before either fails.
///
/// # Safety
/// As for `take_payload`.
pub(crate) unsafe fn take_payloads(payload: &VzPayload, attachment: &VzPayload) -> VzResult<(Option<ZBytes>, Option<ZBytes>)> {
    let payload = unsafe { take_payload(payload) };
    let attachment = unsafe { take_payload(attachment) };
    Ok((payload?, attachment?))
}

// The same figures as native/cpp/abi_check.cpp asserts for the header's struct.
const _: () = {
    use std::mem::{offset_of, size_of};
    const P: usize = size_of::<usize>();
    assert!(size_of::<VzPayload>() == 7 * P);
    assert!(offset_of!(VzPayload, data) == P);
    assert!(offset_of!(VzPayload, bytes) == 6 * P);
};
