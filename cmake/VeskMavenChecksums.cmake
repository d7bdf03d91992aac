# cmake -DDIR=<folder> -P VeskMavenChecksums.cmake
# Writes <file>.sha1 and <file>.md5 beside each .jar and .pom of a Maven repository's
# version folder: what a Maven or Gradle build checks what it fetches against.
file(GLOB artifacts ${DIR}/*.jar ${DIR}/*.pom)
foreach(artifact IN LISTS artifacts)
  foreach(algorithm SHA1 MD5)
    file(${algorithm} ${artifact} sum)
    string(TOLOWER ${algorithm} extension)
    file(WRITE ${artifact}.${extension} ${sum})
  endforeach()
endforeach()
