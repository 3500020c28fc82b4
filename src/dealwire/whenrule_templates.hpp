#pragma once
// The rule template manager (module dealwire.whenrule_templates): templates of rule programs,
// built in, from files or from texts, rendered with arguments and loaded into the console's rule
// runtime as named instances, with performance events per instance and reports over them.
//
//   whenrule_records.hpp   the plain records, error kinds and date-time helpers
//   whenrule_executor.hpp  the compiled-template cache, the executor, the built-in templates
//                          and their argument builders
//   whenrule_manager.hpp   the multi-template manager and its reports
//
// Everything here is synchronous, logs nothing and is used from one thread at a time.
#include "dealwire/whenrule_executor.hpp"
#include "dealwire/whenrule_manager.hpp"
#include "dealwire/whenrule_records.hpp"
