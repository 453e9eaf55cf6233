# The version stamp every program and library carries (file and product version and the
# strings of a version resource). kavira_stamp_version(target description) is called by
# the target helpers; the stamp's contents come from here alone.
include_guard(GLOBAL)

set(KAVIRA_COMPANY_NAME "VARNOX")
set(KAVIRA_PRODUCT_NAME "Kavira Base Components")

function(kavira_stamp_version target description)
    set_target_properties(${target} PROPERTIES KAVIRA_DESCRIPTION "${description}")
endfunction()
