// The release word proposed for a PPA: a PPA is built for Ubuntu series
// only, so a project's own code name is proposed only when it is one. No
// imports: the browser journeys' table of cases loads this file in node.

// A text value of a project object ("" when absent).
const text = (object, key) => (object && typeof object[key] === 'string' ? object[key] : '');

// Ubuntu's series, newest first, with their versions: a PPA builds for
// these names only.
const UBUNTU_SERIES = {
  questing: '25.10', plucky: '25.04', oracular: '24.10', noble: '24.04', mantic: '23.10', lunar: '23.04', kinetic: '22.10', jammy: '22.04',
  impish: '21.10', hirsute: '21.04', groovy: '20.10', focal: '20.04', eoan: '19.10', disco: '19.04',
  cosmic: '18.10', bionic: '18.04', xenial: '16.04', trusty: '14.04',
};
// The Ubuntu LTS series made from the same Debian testing as each Debian
// release (their /etc/debian_version says "bookworm/sid" and so on):
// the nearest Ubuntu build of a PPA for a Debian computer, with no promise
// that it installs there.
const DEBIAN_ERA = { trixie: 'noble', bookworm: 'jammy', bullseye: 'focal', buster: 'bionic', stretch: 'xenial', jessie: 'trusty' };

// The release to propose for a PPA, and a sentence that says where it
// comes from: the project's own Ubuntu series (or its upstream one, for a
// system built on Ubuntu), else for Debian the Ubuntu series of the same
// era, else none.
export function proposedRelease(project) {
  const codename = text(project, 'codename').toLowerCase();
  const upstream = text(project, 'upstream_codename').toLowerCase();
  const upstreamDistribution = text(project, 'upstream_distribution');
  if (upstream && (UBUNTU_SERIES[upstream] || /ubuntu/i.test(upstreamDistribution))) {
    return { release: upstream, note: 'This project’s system is built on Ubuntu ' + (UBUNTU_SERIES[upstream] ? UBUNTU_SERIES[upstream] + ' ' : '') + upstream + '.' };
  }
  if (codename && (UBUNTU_SERIES[codename] || /ubuntu/i.test(text(project, 'distribution')))) {
    return { release: codename, note: 'This project is Ubuntu ' + (UBUNTU_SERIES[codename] ? UBUNTU_SERIES[codename] + ' ' : '') + codename + '.' };
  }
  const name = [text(project, 'distribution'), text(project, 'release'), codename].filter(Boolean).join(' ');
  const era = DEBIAN_ERA[codename];
  if (era) {
    return {
      release: era,
      note: '“' + codename + '” is a Debian release, not an Ubuntu series. Proposed: ' + era + ' (Ubuntu ' + UBUNTU_SERIES[era] + '), of the same era as ' + name + '. PPAs are built for Ubuntu: their packages may not install on Debian.',
    };
  }
  return {
    release: '',
    note: (name ? name + ' is not an Ubuntu system' : 'The project’s system is not known to be Ubuntu') + ': type the Ubuntu code name the PPA builds for (for example noble or jammy). PPAs are built for Ubuntu: their packages may not install elsewhere.',
  };
}
