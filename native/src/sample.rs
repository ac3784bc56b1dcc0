//! Samples received: their key expression, encoding, payload and attachment read in place.

use std::{
    ffi::c_int,
    ptr,
    sync::OnceLock,
};

use zenoh::{
    bytes::{Encoding, ZBytes},
    sample::{Sample, SampleKind},
};

use crate::{
    bytes::{bytes_handle, contiguous, single_range, VzBytes},
    errors::{entry, quiet},
    handles::{deref, drop_handle, into_handle},
    text::VzText,
};

/// The encodings the kit sends, whose texts are made once: no per-sample String for them.
fn known_encoding_text(encoding: &Encoding) -> Option<&'static str> {
    static KNOWN: OnceLock<[(Encoding, String); 4]> = OnceLock::new();
    let known = KNOWN.get_or_init(|| {
        [
            Encoding::APPLICATION_PROTOBUF,
            Encoding::APPLICATION_OCTET_STREAM,
            Encoding::ZENOH_BYTES,
            Encoding::TEXT_PLAIN,
        ]
        .map(|e| {
            let text = e.to_string();
            (e, text)
        })
    });
    known.iter().find(|(e, _)| e == encoding).map(|(_, text)| text.as_str())
}

pub struct VzSample {
    sample: Sample,
    encoding: OnceLock<String>,
    payload: OnceLock<Box<[u8]>>,
    attachment: OnceLock<Box<[u8]>>,
}

impl VzSample {
    pub(crate) fn handle(sample: Sample) -> *mut VzSample {
        into_handle(VzSample {
            sample,
            encoding: OnceLock::new(),
            payload: OnceLock::new(),
            attachment: OnceLock::new(),
        })
    }

    fn encoding_text(&self) -> &str {
        let encoding = self.sample.encoding();
        known_encoding_text(encoding).unwrap_or_else(|| self.encoding.get_or_init(|| encoding.to_string()))
    }

    fn info(&self) -> VzSampleInfo {
        let s = &self.sample;
        let range = |bytes: &ZBytes| single_range(bytes).map_or((ptr::null(), bytes.len()), |r| (r.as_ptr(), r.len()));
        let (payload_data, payload_len) = range(s.payload());
        let (attachment_data, attachment_len) = s.attachment().map_or((ptr::null(), 0), range);
        VzSampleInfo {
            key_expr: VzText::of(s.key_expr().as_str()),
            encoding: VzText::of(self.encoding_text()),
            payload_data,
            payload_len,
            attachment_data,
            attachment_len,
            kind: match s.kind() {
                SampleKind::Delete => 1,
                _ => 0,
            },
            payload_is_shm: s.payload().as_shm().is_some(),
            has_attachment: s.attachment().is_some(),
            attachment_is_shm: s.attachment().is_some_and(|a| a.as_shm().is_some()),
        }
    }
}

#[repr(C)]
pub struct VzSampleInfo {
    key_expr: VzText,
    encoding: VzText,
    payload_data: *const u8,
    payload_len: usize,
    attachment_data: *const u8,
    attachment_len: usize,
    kind: c_int,
    payload_is_shm: bool,
    has_attachment: bool,
    attachment_is_shm: bool,
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_read(sample: *const VzSample, info: *mut VzSampleInfo) -> c_int {
    entry(|| {
        let sample = unsafe { deref(sample, "sample") }?;
        if info.is_null() {
            return Err("null out-parameter".into());
        }
        unsafe { info.write(sample.info()) };
        Ok(())
    })
}

unsafe fn write_range(range: &[u8], data: *mut *const u8, len: *mut usize) {
    if !data.is_null() {
        unsafe { *data = range.as_ptr() };
    }
    if !len.is_null() {
        unsafe { *len = range.len() };
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_payload_data(sample: *const VzSample, data: *mut *const u8, len: *mut usize) {
    quiet((), || {
        let range = unsafe { sample.as_ref() }.map_or(&[][..], |s| contiguous(Some(s.sample.payload()), &s.payload));
        unsafe { write_range(range, data, len) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_attachment_data(sample: *const VzSample, data: *mut *const u8, len: *mut usize) {
    quiet((), || {
        let range = unsafe { sample.as_ref() }.map_or(&[][..], |s| contiguous(s.sample.attachment(), &s.attachment));
        unsafe { write_range(range, data, len) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_payload(sample: *const VzSample) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { sample.as_ref() }.map(|s| s.sample.payload()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_attachment(sample: *const VzSample) -> *mut VzBytes {
    quiet(ptr::null_mut(), || {
        bytes_handle(unsafe { sample.as_ref() }.and_then(|s| s.sample.attachment()))
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sample_drop(sample: *mut VzSample) {
    unsafe { drop_handle(sample) }
}

// The same figures as native/cpp/abi_check.cpp asserts for the header's struct.
const _: () = {
    use std::mem::{offset_of, size_of};
    const P: usize = size_of::<usize>();
    assert!(offset_of!(VzSampleInfo, payload_data) == 4 * P);
    assert!(offset_of!(VzSampleInfo, kind) == 8 * P);
    assert!(size_of::<VzSampleInfo>() == 9 * P);
};
