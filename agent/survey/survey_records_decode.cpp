#include "agent/survey/survey_records.h"

// Reading the document (see survey_records.cpp).
template void tarvelon::vlib::json::Coder<tarvelon::agent::SurveyResultsT>::decode(tarvelon::vlib::json::Decoder&,
                                                                                   tarvelon::agent::SurveyResultsT&);
