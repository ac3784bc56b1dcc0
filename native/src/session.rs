//! Sessions: opened, closed and named.

use std::ffi::{c_char, c_int};

use zenoh::{Session, Wait};

use crate::{
    config::{config_of_json5, VzConfig},
    errors::{entry, OrText, VzResult},
    handles::{deref, drop_handle, put_out},
    logging::zenoh_logs_from_env,
    text::{put_string, VzText},
};

pub struct VzSession(pub(crate) Session);

/// Refuses what this build would take and then ignore. Links it lacks are Zenoh's own refusal at
/// open already, and every other setting of the `zenoh` package's build is built in: plugins remain.
fn refuse_unbuilt(config: &zenoh::Config) -> VzResult {
    const NO_PLUGINS: &str = "this build of Zenoh loads no plugins; remove the setting, and run plugins in a Zenoh router";
    if config.get_json("plugins_loading/enabled").or_text()?.trim() == "true" {
        return Err(format!("plugins_loading/enabled: {NO_PLUGINS}"));
    }
    let plugins: serde_json::Value = serde_json::from_str(&config.get_json("plugins").or_text()?).or_text()?;
    if let Some(name) = plugins.as_object().and_then(|named| named.keys().next()) {
        return Err(format!("plugins/{name}: {NO_PLUGINS}"));
    }
    Ok(())
}

fn open_session(config: zenoh::Config) -> VzResult<Session> {
    refuse_unbuilt(&config)?;
    zenoh::open(config).wait().or_text()
}

#[no_mangle]
pub unsafe extern "C" fn vz_open(config_json5: VzText, out: *mut *mut VzSession) -> c_int {
    entry(|| {
        zenoh_logs_from_env();
        let config = config_of_json5(unsafe { config_json5.get() }?.unwrap_or(""))?;
        let session = open_session(config)?;
        unsafe { put_out(out, VzSession(session)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_open_config(config: *const VzConfig, out: *mut *mut VzSession) -> c_int {
    entry(|| {
        zenoh_logs_from_env();
        let config = unsafe { deref(config, "config") }?.0.clone();
        let session = open_session(config)?;
        unsafe { put_out(out, VzSession(session)) }
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_close(session: *mut VzSession) -> c_int {
    entry(|| {
        let session = &unsafe { deref(session, "session") }?.0;
        if session.is_closed() {
            return Ok(());
        }
        session.close().wait().or_text()
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_drop(session: *mut VzSession) {
    unsafe { drop_handle(session) }
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_zid(session: *const VzSession, text: *mut *mut c_char, len: *mut usize) -> c_int {
    entry(|| {
        let session = unsafe { deref(session, "session") }?;
        if text.is_null() || len.is_null() {
            return Err("null out-parameter".into());
        }
        unsafe { put_string(session.0.zid().to_string(), text, len) };
        Ok(())
    })
}
