//! The numbers the header gives Zenoh's options, as Zenoh's own values (-1: Zenoh's default).

use std::ffi::c_int;

use zenoh::{
    qos::{CongestionControl, Priority},
    query::{ConsolidationMode, QueryTarget},
};

use crate::errors::VzResult;

pub(crate) fn congestion_control(value: c_int) -> VzResult<Option<CongestionControl>> {
    match value {
        -1 => Ok(None),
        0 => Ok(Some(CongestionControl::Drop)),
        1 => Ok(Some(CongestionControl::Block)),
        2 => Ok(Some(CongestionControl::BlockFirst)),
        v => Err(format!("unknown congestion control {v}")),
    }
}

pub(crate) fn priority(value: c_int) -> VzResult<Option<Priority>> {
    match value {
        -1 | 0 => Ok(None),
        v => u8::try_from(v)
            .ok()
            .and_then(|v| Priority::try_from(v).ok())
            .map(Some)
            .ok_or_else(|| format!("unknown priority {v}")),
    }
}

pub(crate) fn query_target(value: c_int) -> VzResult<Option<QueryTarget>> {
    match value {
        -1 => Ok(None),
        0 => Ok(Some(QueryTarget::BestMatching)),
        1 => Ok(Some(QueryTarget::All)),
        2 => Ok(Some(QueryTarget::AllComplete)),
        v => Err(format!("unknown query target {v}")),
    }
}

pub(crate) fn consolidation(value: c_int) -> VzResult<Option<ConsolidationMode>> {
    match value {
        -1 => Ok(None),
        0 => Ok(Some(ConsolidationMode::Auto)),
        1 => Ok(Some(ConsolidationMode::None)),
        2 => Ok(Some(ConsolidationMode::Monotonic)),
        3 => Ok(Some(ConsolidationMode::Latest)),
        v => Err(format!("unknown consolidation {v}")),
    }
}
