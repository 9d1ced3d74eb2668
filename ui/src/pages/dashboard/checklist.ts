// What the "Getting Started" checklist counts as done.

/** A profile counts as filled in once it has a real name or any metadata. */
export function profileFilledIn(profile: unknown): boolean {
  if (typeof profile !== "object" || profile === null) return false;
  const { display_name: name, metadata } = profile as { display_name?: unknown; metadata?: unknown };
  if (typeof name === "string" && name !== "" && name !== "My Profile") return true;
  return typeof metadata === "object" && metadata !== null && !Array.isArray(metadata) && Object.keys(metadata).length > 0;
}

export const nonEmptyList = (data: unknown) => Array.isArray(data) && data.length > 0;

/**
 * Items written into the memory, for the checklist: every entity except the
 * profile entity the program makes for itself in every installation.
 */
export const writtenItems = (entities: unknown) =>
  Array.isArray(entities) ? entities.filter((e) => !(e && typeof e === "object" && (e as { entity_type?: unknown }).entity_type === "User_Profile")) : [];
