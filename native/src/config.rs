//! Zenoh configurations: read, edited and shown before a session opens over one.

use std::ffi::{c_char, c_int};

use crate::{
    errors::{entry, OrText, VzResult},
    handles::{deref, drop_handle, put_out},
    text::{put_string, VzText},
};

pub struct VzConfig(pub(crate) zenoh::Config);

pub(crate) fn config_of_json5(text: &str) -> VzResult<zenoh::Config> {
    if text.is_empty() {
        Ok(zenoh::Config::default())
    } else {
        zenoh::Config::from_json5(text).or_text()
    }
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_from_json5(json5: VzText, out: *mut *mut VzConfig) -> c_int {
    entry(|| {
        let config = config_of_json5(unsafe { json5.get() }?.unwrap_or(""))?;
        unsafe { put_out(out, VzConfig(config)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_from_file(path: VzText, out: *mut *mut VzConfig) -> c_int {
    entry(|| {
        let path = unsafe { path.get() }?.ok_or("null path")?;
        // Zenoh's own text for a file it cannot open names its source line; the system's does not.
        std::fs::File::open(path).or_text()?;
        let config = zenoh::Config::from_file(path).or_text()?;
        unsafe { put_out(out, VzConfig(config)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_insert_json5(config: *mut VzConfig, key: VzText, value: VzText) -> c_int {
    entry(|| {
        let config = &mut unsafe { config.as_mut() }.ok_or("null config")?.0;
        let key = unsafe { key.get() }?.ok_or("null key")?;
        let value = unsafe { value.get() }?.ok_or("null value")?;
        config.insert_json5(key, value).or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_get_json(
    config: *const VzConfig,
    key: VzText,
    text: *mut *mut c_char,
    len: *mut usize,
) -> c_int {
    entry(|| {
        let config = &unsafe { deref(config, "config") }?.0;
        let key = unsafe { key.get() }?.ok_or("null key")?;
        if text.is_null() || len.is_null() {
            return Err("null out-parameter".into());
        }
        // The whole configuration for an empty key, as Zenoh writes it (private values left out).
        let json = if key.is_empty() {
            config.to_string()
        } else {
            config.get_json(key).or_text()?
        };
        unsafe { put_string(json, text, len) };
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_config_drop(config: *mut VzConfig) {
    unsafe { drop_handle(config) }
}
