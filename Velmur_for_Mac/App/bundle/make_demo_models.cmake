# Writes a demo model folder for the application bundle: a checkpoint of seeded
# random weights that speaks the five languages, with one voice of its own for
# each name of the voice catalogue, exported as a Core ML model folder. The
# catalogue's voice i is the voice a checkpoint of seed 42 + i carries (the
# first is the checkpoint's own), so each choice of voice sounds different.
# Every stage runs for real; the voices are noise until a trained folder is shipped.
#   cmake -DMAKE_CHECKPOINT=... -DEXPORT=... -DCATALOG=voices.json -DWORK=dir -DOUT=Models -P make_demo_models.cmake
foreach(var MAKE_CHECKPOINT EXPORT CATALOG WORK OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_demo_models: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}" "${OUT}")
set(ckpt "${WORK}/checkpoint")
execute_process(COMMAND "${MAKE_CHECKPOINT}" --size exportable -o "${ckpt}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_demo_models: make_checkpoint failed (${rc})")
endif()

file(READ "${ckpt}/config.json" config)
string(JSON config SET "${config}" languages "[\"en\", \"fr\", \"de\", \"es\", \"pt\"]")
file(WRITE "${ckpt}/config.json" "${config}")

file(GLOB voices "${ckpt}/voices/*.safetensors")
list(GET voices 0 voice)
file(READ "${CATALOG}" catalog)
string(JSON count LENGTH "${catalog}")
math(EXPR last "${count} - 1")
# The other seeds' checkpoints are written only for their voice, each into a
# folder of its own in the work folder (make_checkpoint fills only a new or
# empty folder), which goes whole at the end.
foreach(i RANGE ${last})
  string(JSON name GET "${catalog}" ${i} name)
  if(i GREATER 0)
    math(EXPR seed "42 + ${i}")
    set(seeded "${WORK}/seeded-${seed}")
    execute_process(COMMAND "${MAKE_CHECKPOINT}" --size exportable --seed ${seed} -o "${seeded}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "make_demo_models: make_checkpoint --seed ${seed} failed (${rc})")
    endif()
    file(GLOB voice "${seeded}/voices/*.safetensors")
    list(GET voice 0 voice)
  endif()
  file(COPY_FILE "${voice}" "${ckpt}/voices/${name}.safetensors.new")
endforeach()
file(REMOVE ${voices})
file(GLOB named "${ckpt}/voices/*.new")
foreach(f IN LISTS named)
  string(REGEX REPLACE "\\.new$" "" plain "${f}")
  file(RENAME "${f}" "${plain}")
endforeach()

execute_process(COMMAND "${EXPORT}" -m "${ckpt}" -o "${OUT}" --ctx 400 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_demo_models: velmur-export failed (${rc})")
endif()
file(REMOVE_RECURSE "${WORK}")
